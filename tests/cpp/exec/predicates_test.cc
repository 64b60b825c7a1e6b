/*
 * Tests predicate evaluation over string metadata: LIKE matching, typed ordering and equality on
 * declared and undeclared columns, WHERE evaluation against one metadata row, and filtering of a
 * scored candidate set. Each predicate comes from parse_where, which wraps the text in a SELECT
 * and takes its WHERE clause, so every case also passes through the SQL parser. Each table is
 * checked row by row, and a failure prints the input that failed.
 */
#include "quelmar/exec/predicates.h"

#include <gtest/gtest.h>

#include "exec_test_util.h"

namespace quelmar::exec {
namespace {

using testing::parse_where;

// LIKE is case sensitive ("Abc" fails "a%"). "_" takes one whole character, so "héllo" matches
// "h_llo" even though é is two UTF-8 bytes. "%" may match nothing, so "" LIKE "%" holds.
TEST(LikeTest, Patterns) {
  const struct {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"", "%", true},          {"", "_", false},        {"", "", true},          {"%a", "%", false},
      {"Abc", "a%", false},     {"abc", "a%", true},     {"abc", "%c", true},     {"abc", "a_c", true},
      {"abc", "a__c", false},   {"abc", "%b%", true},    {"abc", "%%", true},     {"héllo", "h_llo", true},
      {"héllo", "h__llo", false}, {"aXbXc", "a%c", true}, {"abcbd", "a%bd", true}, {"abc", "abc%", true},
      {"ab", "abc", false},     {"xa%b", "%a%b", true},  {"a%", "a%", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(like_matches(c.text, c.pattern), c.want) << "'" << c.text << "' LIKE '" << c.pattern << "'";
}

// A declared Int is compared as an integer first. If either side is not an integer, both sides are
// tried as floats. nullopt means the pair cannot be ordered. On an undeclared column only numbers
// are ordered: " 2 " and "2.0" are equal after trimming, while words and NaN give nullopt.
TEST(OrderedTest, DeclaredTypesThenNumericFallback) {
  const ColumnTypes types{{"i", core::ColumnType::Int},
                          {"d", core::ColumnType::Date},
                          {"ts", core::ColumnType::Timestamp},
                          {"j", core::ColumnType::Json},
                          {"t", core::ColumnType::Text}};
  using O = core::Ordering;
  const struct {
    const char* column;
    const char* left;
    const char* right;
    std::optional<O> want;
  } cases[] = {
      {"i", "9", "10", O::Less},
      {"i", "1.5", "2", O::Less},  // int incomparable, float fallback
      {"i", "abc", "1", std::nullopt},
      {"u", "9", "10", O::Less},
      {"u", "apple", "banana", std::nullopt},
      {"u", "NaN", "1", std::nullopt},
      {"u", " 2 ", "2.0", O::Equal},
      {"t", "10", "9", O::Greater},  // declared text still orders numbers numerically
      {"d", "2024/03/01", "2024-03-01", O::Equal},
      {"ts", "garbage", "2024-01-01", O::Greater},
      {"j", "{\"a\"}", "{\"b\"}", O::Less},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ordered(types, c.column, c.left, c.right), c.want) << c.column << ": " << c.left << " vs " << c.right;

  // Equality on an undeclared column falls back to an exact, case-sensitive comparison without
  // trimming. A declared Int compares values, so "05" equals "5".
  EXPECT_TRUE(typed_eq(types, "u", "Abc", "Abc"));
  EXPECT_FALSE(typed_eq(types, "u", "Abc", "abc"));
  EXPECT_TRUE(typed_eq(types, "i", "05", "5"));
  EXPECT_FALSE(typed_eq(types, "u", " x", "x"));  // no trimming in the text fallback
}

// Uses one row with price and id declared Int. An absent column ("missing", "tag",
// "upper(missing)") makes every operator false, including !=, NOT BETWEEN and NOT LIKE, so
// negating a test never turns a missing value into a match. "year" holds "abc", so a numeric
// BETWEEN fails and NOT BETWEEN passes.
TEST(MetadataMatchesTest, PredicateTable) {
  const core::Metadata row{{"price", "5"}, {"name", "Abc"}, {"title", "b"}, {"year", "abc"},
                           {"lang", "en"}, {"id", "7"},    {"score_txt", "10"}};
  ColumnTypes types{{"price", core::ColumnType::Int}, {"id", core::ColumnType::Int}};
  const struct {
    const char* where;
    bool want;
  } cases[] = {
      {"missing > 5", false},
      {"missing != 5", false},
      {"price = '05'", true},
      {"price != '05'", false},
      {"price > 4", true},
      {"price >= 5", true},
      {"price < 5", false},
      {"price <= 5", true},
      {"score_txt = '10.0'", true},  // undeclared: both read as floats
      {"name = 'Abc'", true},
      {"name = 'abc'", false},
      {"name != 'abc'", true},
      {"title > 'a'", false},  // words never order on an undeclared column
      {"title < 'a'", false},
      {"lower(title) > 'a'", true},  // the function form orders bytes
      {"lower(name) = 'abc'", true},
      {"lower(name) != 'abc'", false},
      {"length(name) = '3.0'", true},
      {"length(name) > 2", true},
      {"length(name) < 'x'", false},
      {"upper(missing) = 'X'", false},
      {"upper(missing) != 'X'", false},
      {"mod(id, 2) = 1", true},  // the "id" entry is read as the row id
      {"concat(id, 'x') = '7x'", true},
      {"tag IN ('x')", false},
      {"lang IN ('de', 'en')", true},
      {"price IN ('6', '005')", true},
      {"year BETWEEN 2000 AND 2010", false},
      {"year NOT BETWEEN 2000 AND 2010", true},
      {"missing NOT BETWEEN 2000 AND 2010", false},
      {"price BETWEEN 5 AND 5", true},
      {"price BETWEEN 6 AND 9", false},
      {"price NOT BETWEEN 6 AND 9", true},
      {"name LIKE 'a%'", false},
      {"name LIKE 'A%'", true},
      {"name NOT LIKE 'a%'", true},
      {"missing NOT LIKE 'a%'", false},
      {"lang = 'en' AND price > 9", false},
      {"lang = 'en' AND (price > 9 OR name = 'Abc')", true},
      {"price > 9 OR lang = 'de'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_matches(parse_where(c.where), row, types, 0), c.want) << c.where;

  // An empty AND is true and an empty OR is false, the identities of each operator.
  EXPECT_TRUE(metadata_matches(sql::WherePred{sql::WherePred::And{}}, row, types, 0));
  EXPECT_FALSE(metadata_matches(sql::WherePred{sql::WherePred::Or{}}, row, types, 0));
}

// If any of these texts were read as its number, mod would give 7, -7 or 999, not 0. A leading
// space, trailing letters, empty text, a minus sign and a value past int64 are all refused, while
// "+7" is read as 7.
TEST(MetadataMatchesTest, FunctionRowIdReadsStrictly) {
  const ColumnTypes types{{"id", core::ColumnType::Int}};
  for (const char* id : {" 7", "7x", "", "-7", "99999999999999999999"}) {
    const core::Metadata row{{"id", id}};
    EXPECT_TRUE(metadata_matches(parse_where("mod(id, 1000) = 0"), row, types, 0)) << "'" << id << "'";
  }
  EXPECT_TRUE(metadata_matches(parse_where("mod(id, 1000) = 7"), {{"id", "+7"}}, types, 0));
}

// Of the four candidates, only 9, 3 and 7 have fetched metadata. Candidate 4 has none and is
// dropped whatever the predicate says. Surviving ids keep their rank order and their own scores.
TEST(FilterCandidatesTest, KeepsOrderScoresAndOverwritesId) {
  core::DocMetadataById docs{{7, {{"id", "999"}, {"lang", "en"}}}, {3, {{"lang", "de"}}}, {9, {{"lang", "en"}}}};
  core::CandidateSet c;
  c.push(9, 0.9f);
  c.push(4, 0.8f);  // not fetched: dropped
  c.push(3, 0.7f);
  c.push(7, 0.6f);
  ColumnTypes types{{"id", core::ColumnType::Int}};
  core::CandidateSet en = c;
  filter_candidates_with_docs(parse_where("lang = 'en'"), en, docs, types, 0);
  EXPECT_EQ(en.ids, (std::vector<core::DocId>{9, 7}));
  EXPECT_EQ(en.scores, (std::vector<float>{0.9f, 0.6f}));

  // Doc 7's stored "id" of "999" is replaced by its row id, so the Int comparison id = '007'
  // matches doc 7.
  core::CandidateSet by_id = c;
  filter_candidates_with_docs(parse_where("id = '007'"), by_id, docs, types, 0);
  EXPECT_EQ(by_id.ids, (std::vector<core::DocId>{7}));
}

}  // namespace
}  // namespace quelmar::exec
