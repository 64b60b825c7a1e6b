#include <gtest/gtest.h>

#include "quelmar/sql/formatter.h"
#include "quelmar/sql/parser.h"
#include "quelmar/util/numbers.h"

namespace quelmar::sql {
namespace {

SelectStmt select_of(const std::string& sql) {
  auto r = parse(sql);
  EXPECT_TRUE(r.is_ok()) << sql << ": " << r.message();
  if (!r || r->size() != 1) return {};
  return std::get<Select>((*r)[0]).select;
}

TEST(FormatterTest, RendersTheRetrievalFragmentsInOrder) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT id, title FROM docs SPARSE SEARCH body BM25('neural nets', k1=1.2) ORDER BY score LIMIT 5 OFFSET 10",
       "SELECT id FROM docs SPARSE SEARCH body BM25('neural nets', k1=1.2) ORDER BY score DESC LIMIT 5 OFFSET 10"},
      {"SELECT * FROM t BOOST(year, 2) BOOST(lang, 1.5) VECTOR SEARCH e ANN([0.5, 1])",
       "SELECT id FROM t VECTOR SEARCH embedding ANN([0.5, 1]) BOOST(lang, 1.5) BOOST(year, 2) LIMIT 20"},
      // Every fragment at once, given in a scrambled order; the select list, WHERE, DISTINCT and the
      // knobs the formatter leaves out do not appear.
      {"SELECT DISTINCT a, count(*) FROM ns.t JOIN u ON t.x = u.y WHERE a = 1 HIGHLIGHT(40) DECAY(ts, 0.25) "
       "FACETS (c, d) GROUP BY a, lower(b) ORDER BY title VECTOR SEARCH e ANN('cats') "
       "SPARSE SEARCH body splade('it''s', b=0.5, k1=2) LIMIT 3 GRAPH EXPAND 2 HYDE CRAG FUSION K 7 EXPLAIN",
       "SELECT id FROM t JOIN u ON t.x = u.y SPARSE SEARCH body SPLADE('it's', k1=2, b=0.5) "
       "VECTOR SEARCH embedding ANN('cats') ORDER BY title ASC GROUP BY a, lower(b) FACETS (c, d) "
       "DECAY(ts, half_life=0.25) HIGHLIGHT(40) LIMIT 3"},
      {"SELECT * FROM t VECTOR SEARCH e HIGHLIGHT", "SELECT id FROM t VECTOR SEARCH embedding ANN('') HIGHLIGHT LIMIT 20"},
      // A sparse search without a query text is not rendered.
      {"SELECT * FROM t SPARSE SEARCH body BM25(k1=1)", "SELECT id FROM t LIMIT 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_select(select_of(c.sql)), c.want) << c.sql;
}

TEST(FormatterTest, WhereIsNotRendered) {
  const std::string base = "SELECT id FROM docs SPARSE SEARCH body BM25('q') LIMIT 4";
  EXPECT_EQ(format_select(select_of(base)), format_select(select_of(base + " WHERE lang = 'en' OR x > 3")));
}

TEST(FormatterTest, FloatsArePlainAndShortest) {
  struct Case {
    float value;
    const char* want;
  } cases[] = {
      {1.0f, "1"},          {0.1f, "0.1"},      {1.2f, "1.2"},
      {-2.5f, "-2.5"},      {1e-7f, "0.0000001"}, {123.456f, "123.456"},
      {16777216.0f, "16777216"}, {1e20f, "100000000000000000000"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_f32_plain(c.value), c.want) << c.want;
  SelectStmt s;
  s.table = "t";
  s.decay = Decay{"ts", 1e-7f};
  s.vector_search = true;
  s.vector_literal = std::vector<float>{0.1f, -3.0f};
  EXPECT_EQ(format_select(s), "SELECT id FROM t VECTOR SEARCH embedding ANN([0.1, -3]) DECAY(ts, half_life=0.0000001) LIMIT 20");
}

}  // namespace
}  // namespace quelmar::sql
