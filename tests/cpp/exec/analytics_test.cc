/*
 * Exercises GroupAggregator, which takes a parsed SELECT, its aggregate specs, column types and an
 * optional id set. It receives rows through add_row, or a ready count through
 * add_counted_all_group, and builds an AnalyticsResult in finish. The aggregate helper feeds the
 * same six metadata rows to every query, so each expected key and value can be traced from that
 * data. Cases cover aggregate naming, numbers parsed from strings, the _null and _all keys,
 * HAVING, LIMIT and OFFSET on groups, and WHERE with ids and declared types.
 */
#include "quelmar/exec/analytics.h"

#include <gtest/gtest.h>

#include "exec_test_util.h"

namespace quelmar::exec {
namespace {

using testing::parse_select;

struct Row {
  core::DocId id;
  core::Metadata meta;
};

// Row 4 has no lang and row 5 has no year, and the prices "x" and "nope" are not numbers. These
// gaps produce the _null groups and the skipped values below.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {0, {{"lang", "en"}, {"price", "10"}, {"year", "2024"}}},
      {1, {{"lang", "en"}, {"price", "x"}, {"year", "2023"}}},
      {2, {{"lang", "de"}, {"price", "4.5"}, {"year", "2024"}}},
      {3, {{"lang", "en"}, {"price", "2"}, {"year", "2024"}}},
      {4, {{"price", "7"}}},
      {5, {{"lang", "fr"}, {"price", "nope"}}},
  };
  return r;
}

// Parses the SQL, builds the aggregator from its specs, and feeds every fixture row in id order.
// When only is given, rows whose id is not in it must be left out.
AnalyticsResult aggregate(const std::string& sql, const std::unordered_set<core::DocId>* only = nullptr,
                          ColumnTypes types = {}) {
  const sql::SelectStmt s = parse_select(sql);
  GroupAggregator agg(s, collect_agg_specs(s), std::move(types), 0, only);
  for (const Row& r : rows()) agg.add_row(r.id, r.meta);
  return agg.finish();
}

TEST(AnalyticsTest, NamesOfAggregates) {
  const sql::SelectStmt s = parse_select(
      "SELECT COUNT(x), SUM(price), AVG(lower(t)), MIN(price) AS lo, MAX(substr(t, 1, 2)) FROM d GROUP BY a");
  std::vector<std::string> names;
  for (const AggSpec& agg : collect_agg_specs(s)) names.push_back(agg_value_name(agg));
  // COUNT is named "count" and an alias wins; other aggregates are function_argument, with spaces
  // dropped from the argument text, as in "substr(t, 1, 2)" becoming "substr(t,1,2)".
  EXPECT_EQ(names, (std::vector<std::string>{"count", "sum_price", "avg_lower(t)", "lo", "max_substr(t,1,2)"}));
  // An aggregate with neither an argument nor an alias is named "value".
  EXPECT_EQ(agg_value_name({std::nullopt, sql::AggregateFunc::Sum, std::nullopt}), "value");
}

TEST(AnalyticsTest, GroupsAverageAndNullGroup) {
  const AnalyticsResult r = aggregate("SELECT lang, AVG(price), COUNT(*), SUM(price), MIN(price), MAX(price) "
                                      "FROM d GROUP BY lang");
  EXPECT_EQ(r.group_columns, (std::vector<std::string>{"lang"}));
  EXPECT_EQ(r.agg_names, (std::vector<std::string>{"avg_price", "count", "sum_price", "min_price", "max_price"}));
  // Keys come out sorted, and the group of rows without lang is "_null", which sorts before the
  // lowercase keys.
  EXPECT_EQ(r.group_keys, (std::vector<std::string>{"_null", "de", "en", "fr"}));
  ASSERT_EQ(r.values.size(), 4u);
  EXPECT_EQ(r.values[0], (std::vector<double>{7, 1, 7, 7, 7}));
  EXPECT_EQ(r.values[1], (std::vector<double>{4.5, 1, 4.5, 4.5, 4.5}));
  // en holds rows 0, 1 and 3; COUNT counts all three, but only 10 and 2 are numbers, giving sum
  // 12, average 6, min 2 and max 10.
  EXPECT_EQ(r.values[2], (std::vector<double>{6, 3, 12, 2, 10}));  // "x" is not a number
  // fr has only "nope", so every numeric aggregate reports 0 while COUNT still reports 1.
  EXPECT_EQ(r.values[3], (std::vector<double>{0, 1, 0, 0, 0}));    // no number at all
}

TEST(AnalyticsTest, HavingSortingAndPaging) {
  // HAVING can name the aggregate by its alias n; counts are _null 1, de 1, en 3, fr 1, so only en
  // is kept.
  const AnalyticsResult all = aggregate("SELECT lang, COUNT(*) AS n FROM d GROUP BY lang HAVING n >= 2 LIMIT 100");
  EXPECT_EQ(all.group_keys, (std::vector<std::string>{"en"}));
  EXPECT_TRUE(aggregate("SELECT lang, COUNT(*) AS n FROM d GROUP BY lang LIMIT 0").group_keys.empty());

  const struct {
    const char* sql;
    std::vector<std::string> keys;
  } cases[] = {
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang = 'en'", {"en"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang != 'en'", {"_null", "de", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang > 'a'", {}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang IN ('de', 'fr')", {"de", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang LIKE '%e%'", {"de", "en"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang NOT LIKE '%e%'", {"_null", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count = 3", {"en"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count != 3", {"_null", "de", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count BETWEEN 2 AND 5", {"en"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count NOT BETWEEN 2 AND 5", {"_null", "de", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count BETWEEN x AND 1", {"_null", "de", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING other = 1", {}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lower(lang) = 'en'", {}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING count > x", {"_null", "de", "en", "fr"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang HAVING lang = 'en' OR count = 1 LIMIT 2 OFFSET 1", {"de", "en"}},
      {"SELECT lang, COUNT(*) FROM d GROUP BY lang, year HAVING lang = 'en|2024'", {"en|2024"}},
      {"SELECT COUNT(*) FROM d GROUP BY lang, year", {"_null|_null", "de|2024", "en|2023", "en|2024", "fr|_null"}},
      {"SELECT COUNT(*) FROM d GROUP BY upper(lang), ID LIMIT 3", {"DE|2", "EN|0", "EN|1"}},
      {"SELECT COUNT(*) FROM d GROUP BY lang OFFSET 9", {}},
  };
  // The cases show that lang > 'a' keeps no group, that unknown names and functions in HAVING keep
  // none, and that OFFSET applies after HAVING. For example, lang = 'en' OR count = 1 matches all
  // four keys, OFFSET 1 drops _null and LIMIT 2 keeps de and en. Keys over several columns join
  // with "|", and in the upper(lang) case "_null|4" sorts after the uppercase keys and falls past
  // LIMIT 3.
  for (const auto& c : cases) EXPECT_EQ(aggregate(c.sql).group_keys, c.keys) << c.sql;
}

TEST(AnalyticsTest, WhereCandidatesAndEmptyScan) {
  // Without GROUP BY there is one row, also when no row matched.
  const AnalyticsResult none = aggregate("SELECT COUNT(*) FROM d WHERE lang = 'xx'");
  // Without GROUP BY the result has one group named _all even when no row matched, so COUNT
  // reports 0.
  EXPECT_EQ(none.group_keys, (std::vector<std::string>{"_all"}));
  EXPECT_EQ(none.values, (std::vector<std::vector<double>>{{0}}));
  EXPECT_EQ(none.group_columns, (std::vector<std::string>{"_all"}));
  // With GROUP BY and no matching row there are no groups at all.
  EXPECT_TRUE(aggregate("SELECT lang, COUNT(*) FROM d WHERE lang = 'xx' GROUP BY lang").group_keys.empty());

  const AnalyticsResult en = aggregate("SELECT COUNT(*) FROM d WHERE lang = 'en'");
  EXPECT_EQ(en.group_keys, (std::vector<std::string>{"_all"}));
  EXPECT_EQ(en.values, (std::vector<std::vector<double>>{{3}}));

  const std::unordered_set<core::DocId> only{1, 2, 5};
  // Ids 1, 2 and 5 carry en, de and fr, so the unrestricted _null group (row 4) disappears.
  const AnalyticsResult restricted = aggregate("SELECT COUNT(*) FROM d GROUP BY lang", &only);
  EXPECT_EQ(restricted.group_keys, (std::vector<std::string>{"de", "en", "fr"}));

  // The WHERE sees each row's id, as a scan's WHERE does.
  for (const auto& [where, count] : std::vector<std::pair<std::string, double>>{
           {"id = 1", 1}, {"id < 3", 3}, {"id >= 2 AND lang = 'en'", 1}, {"id > 99", 0}}) {
    // The WHERE reads id from the row id passed to add_row, since no row's metadata has an id
    // field.
    const AnalyticsResult r = aggregate("SELECT COUNT(*) FROM d WHERE " + where);
    EXPECT_EQ(r.values, (std::vector<std::vector<double>>{{count}})) << where;
  }
  // Declared types apply to WHERE and to aggregate arguments.
  const AnalyticsResult typed =
      aggregate("SELECT SUM(price) FROM d WHERE price > '5' GROUP BY lang", nullptr, {{"price", core::ColumnType::Int}});
  // With price declared Int, only 10 (row 0, en) and 7 (row 4, no lang) are greater than 5. The
  // other prices are 4.5, 2 or not numbers, so the sums are 7 for _null and 10 for en.
  EXPECT_EQ(typed.group_keys, (std::vector<std::string>{"_null", "en"}));
  EXPECT_EQ(typed.values, (std::vector<std::vector<double>>{{7}, {10}}));
}

TEST(AnalyticsTest, FieldValuesAndFastPathRow) {
  const core::Metadata m{{"lang", "en"}, {"id", "99"}};
  // "id" in any case reads the row id passed in (5), not the metadata field "id" holding 99.
  EXPECT_EQ(metadata_field_value("id", 5, m), "5");
  EXPECT_EQ(metadata_field_value("Id", 5, m), "5");
  EXPECT_EQ(metadata_field_value("lang", 5, m), "en");
  EXPECT_EQ(metadata_field_value("year", 5, m), "_null");
  // With no group columns the key is always "_all".
  EXPECT_EQ(group_key_eval({}, {}, 5, m, {}, 0), "_all");
  const std::vector<std::optional<sql::Expr>> exprs{std::nullopt,
                                                    sql::Expr::func("upper", {sql::Expr::column("missing")})};
  // exprs is parallel to the names: nullopt reads the field by name, and an expression is
  // evaluated, with upper of a missing field still giving "_null".
  EXPECT_EQ(group_key_eval({"lang", "upper(missing)"}, exprs, 5, m, {}, 0), "en|_null");

  const auto counted = [](const std::string& sql) {
    const sql::SelectStmt s = parse_select(sql);
    GroupAggregator agg(s, collect_agg_specs(s), {}, 0, nullptr);
    // Adds a ready count of 12 to the _all group without any row, so both COUNT(*) and COUNT(x)
    // report 12.
    agg.add_counted_all_group(12);
    return agg.finish();
  };
  const AnalyticsResult fast = counted("SELECT COUNT(*), COUNT(x) AS n FROM d");
  EXPECT_EQ(fast.agg_names, (std::vector<std::string>{"count", "n"}));
  EXPECT_EQ(fast.group_keys, (std::vector<std::string>{"_all"}));
  EXPECT_EQ(fast.values, (std::vector<std::vector<double>>{{12, 12}}));
  // HAVING and OFFSET still apply to that single group and can remove it.
  EXPECT_TRUE(counted("SELECT COUNT(*) FROM d HAVING count > 100").group_keys.empty());
  EXPECT_TRUE(counted("SELECT COUNT(*) FROM d OFFSET 1").group_keys.empty());
}

}  // namespace
}  // namespace quelmar::exec
