/*
 * Tests format_select, which turns a parsed SelectStmt back into SQL, and util::format_f32_plain,
 * which writes a float without an exponent. Each case parses its input, formats the tree, compares
 * the text with the expected string, then parses that text again and requires an equal tree, so
 * the formatter must carry every field the parser fills.
 */
#include <gtest/gtest.h>

#include "quelmar/sql/formatter.h"
#include "quelmar/sql/parser.h"
#include "quelmar/util/numbers.h"

namespace quelmar::sql {
namespace {

// Returns the single statement's select, or a default SelectStmt when parsing fails or yields
// other than one statement; std::get throws if that one statement is not a Select.
SelectStmt select_of(const std::string& sql) {
  auto r = parse(sql);
  EXPECT_TRUE(r.is_ok()) << sql << ": " << r.message();
  if (!r || r->size() != 1) return {};
  return std::get<Select>((*r)[0]).select;
}

// Every case is rendered as written here and parses back to the tree it came from.
TEST(FormatterTest, RendersEveryPartAndParsesBackToTheSameTree) {
  // The expected texts show a fixed clause order and normal forms: ORDER BY score gains DESC,
  // BOOSTs are sorted by field, numeric WHERE values become quoted strings, BM25 parameters come
  // out k1 before b, and a vector search with ANN is written with the column embedding.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT id, title FROM docs SPARSE SEARCH body BM25('neural nets', k1=1.2) ORDER BY score LIMIT 5 OFFSET 10",
       "SELECT id, title FROM docs SPARSE SEARCH body BM25('neural nets', k1=1.2) ORDER BY score DESC LIMIT 5 "
       "OFFSET 10"},
      {"SELECT * FROM t BOOST(year, 2) BOOST(lang, 1.5) VECTOR SEARCH e ANN([0.5, -1])",
       "SELECT * FROM t VECTOR SEARCH embedding ANN([0.5, -1]) BOOST(lang, 1.5) BOOST(year, 2)"},
      {"SELECT DISTINCT a, count(*) n, lower(b) AS lb FROM ns.t JOIN u ON t.x = u.y WHERE a = 1 HIGHLIGHT(40) "
       "DECAY(ts, 0.25) FACETS (c, d) GROUP BY a, lower(b) HAVING n > -2 ORDER BY title VECTOR SEARCH e ANN('cats') "
       "SPARSE SEARCH body splade('it''s', b=0.5, k1=2) LIMIT 3 GRAPH EXPAND 2 HYDE CRAG FUSION K 7 EXPLAIN",
       "SELECT DISTINCT a, COUNT(*) AS n, lower(b) AS lb FROM ns.t JOIN u ON ns.t.x = u.y WHERE a = '1' "
       "GROUP BY a, lower(b) HAVING n > '-2' SPARSE SEARCH body SPLADE('it''s', k1=2, b=0.5) "
       "VECTOR SEARCH embedding ANN('cats') ORDER BY title ASC FACETS (c, d) DECAY(ts, half_life=0.25) "
       "HIGHLIGHT(40) GRAPH EXPAND 2 FUSION K = 7 HYDE CRAG EXPLAIN LIMIT 3"},
      {"SELECT * FROM t VECTOR SEARCH e HIGHLIGHT", "SELECT * FROM t VECTOR SEARCH HIGHLIGHT"},
      {"SELECT * FROM t SPARSE SEARCH body BM25(k1=1)", "SELECT * FROM t SPARSE SEARCH body BM25(k1=1)"},
      // Past the integer literal range a whole float keeps its point (2^32 is one float above the range).
      {"SELECT * FROM t SPARSE SEARCH body BM25(b=04294967296.75) VECTOR SEARCH e ANN([4294967296.1, 4294967295.0])",
       "SELECT * FROM t SPARSE SEARCH body BM25(b=4294967300.0) VECTOR SEARCH embedding "
       "ANN([4294967300.0, 4294967300.0])"},
      {"SELECT FROM t SPARSE SEARCH splade", "SELECT FROM t SPARSE SEARCH splade BM25()"},
      // Grouping is kept with parentheses; a member starting with a clause word is parenthesised too.
      {"SELECT id FROM t WHERE (a = 1 OR b LIKE 'x%') AND c NOT BETWEEN 1 AND 'z' AND (d IN (1, 2) AND e = 3) "
       "OR (f = 1 OR g != 2) AND (limit = 4) LIMIT 0",
       "SELECT id FROM t WHERE (a = '1' OR b LIKE 'x%') AND c NOT BETWEEN '1' AND 'z' AND (d IN ('1', '2') AND "
       "e = '3') OR (f = '1' OR g != '2') AND (limit = '4') LIMIT 0"},
      {"WITH c AS (SELECT id FROM t SPARSE SEARCH BM25('q')) SELECT id, upper(concat(x, 'a''b')) FROM c "
       "ORDER BY lower(x) DESC",
       "WITH c AS (SELECT id FROM t SPARSE SEARCH BM25('q')) SELECT id, upper(concat(x, 'a''b')) FROM c "
       "ORDER BY lower(x) DESC"},
  };
  // The second check catches lost fields, since a clause the formatter left out would parse back
  // to a different tree. In the float case 4294967296.75 and 4294967295.0 both round to the float
  // 2^32, whose shortest digits are 4294967300.
  for (const auto& c : cases) {
    const SelectStmt tree = select_of(c.sql);
    const std::string text = format_select(tree);
    EXPECT_EQ(text, c.want) << c.sql;
    EXPECT_EQ(select_of(text), tree) << text;
  }
}

// The shortest digits that read back to the same float are spelled out positionally: 1e-7f becomes
// 0.0000001 and the largest finite float becomes 39 digits.
TEST(FormatterTest, FloatsArePlainAndReadBackExactly) {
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
  // In the literal 1e20 keeps a trailing .0 while -3 and -0 do not: a whole number above
  // 4294967295 written without a point would lex as an out-of-range integer, which the lexer
  // rejects.
  s.vector_literal = std::vector<float>{0.1f, -3.0f, 1e20f, -0.0f};
  const std::string text = format_select(s);
  EXPECT_EQ(text, "SELECT FROM t VECTOR SEARCH embedding ANN([0.1, -3, 100000000000000000000.0, -0]) "
                  "DECAY(ts, half_life=0.0000001)");
  EXPECT_EQ(select_of(text), s);
}

}  // namespace
}  // namespace quelmar::sql
