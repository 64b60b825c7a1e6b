/*
 * Tests how parse builds a SelectStmt. Most tests prepend "SELECT " to each row, parse it, and
 * compare select_text of the single resulting Select with the expected tree text, or the parser's
 * message without its position tail. They cover the select list and FROM, each search and ranking
 * clause, WHERE predicates, error messages, the 256-level nesting limit, parse_select_stmt's
 * cursor handling, the defaults of absent clauses and projection output names.
 */
#include <gtest/gtest.h>

#include "quelmar/sql/parser.h"
#include "tree_text.h"

namespace quelmar::sql {
namespace {

// The select of a one-statement text, as tree text; or "error: ..." with the parser's message.
std::string select_of(const std::string& sql) {
  auto r = parse(sql);
  if (!r) return "error: " + testing::without_position(r.message());
  if (r->size() != 1 || !std::holds_alternative<Select>((*r)[0])) return "not one select: " + testing::stmts_text(*r);
  return testing::select_text(std::get<Select>((*r)[0]).select);
}

struct Case {
  std::string sql;  // appended to "SELECT "
  std::string want;
};

// A failure names the full text with its "SELECT " prefix.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(select_of("SELECT " + c.sql), c.want) << "SELECT " << c.sql;
}

TEST(SelectParserTest, SelectListAndFrom) {
  // These rows show that a comma just before FROM and an empty list are accepted, a bare word
  // after an item is its alias, COUNT without parentheses or with * is COUNT(), and numeric
  // function arguments become quoted strings. In JOIN ON the tree text keeps only the column
  // names, and either side may be qualified with or without the namespace.
  run_table({
      {"id, title FROM docs", "{from=docs; items=[id, title]}"},
      {"DISTINCT Lang FROM ns.Docs", "{from=ns.docs; items=[lang]; distinct}"},
      {"FROM t", "{from=t; items=[]}"},
      {"a, FROM t", "{from=t; items=[a]}"},
      {"a b, c AS D, * FROM t", "{from=t; items=[a AS b, c AS d, *]}"},
      {"count FROM t", "{from=t; items=[COUNT()]}"},
      {"count c FROM t", "{from=t; items=[COUNT() AS c]}"},
      {"COUNT(*) AS n, count(), SUM(price) total, avg(round(p, 2)), MIN('x'), max(3) FROM t",
       "{from=t; items=[COUNT() AS n, COUNT(), SUM(price) AS total, AVG(round(p, '2')), MIN('x'), MAX('3')]}"},
      {"substr(Title, 1, 3), upper(t) AS u, now() FROM t",
       "{from=t; items=[substr(title, '1', '3'), upper(t) AS u, now()]}"},
      {"round(x, 0.5) FROM t", "{from=t; items=[round(x, '0.5')]}"},
      {"* FROM a JOIN B ON A.id = b.Aid LIMIT 2", "{from=a; items=[*]; join=b ON id = aid; limit=2}"},
      {"* FROM ns.a JOIN ns.b ON a.id = ns.b.aid", "{from=ns.a; items=[*]; join=ns.b ON id = aid}"},
  });
}

// A clause given twice keeps the later one: LIMIT 7 beats LIMIT 5, GROUP BY b replaces a, a second
// VECTOR SEARCH replaces the first, and BOOSTs on one field keep the last factor, shown sorted by
// field. After FUSION K 10 FUSION K the tree text shows no fusion_k at all.
TEST(SelectParserTest, Clauses) {
  // ORDER BY score defaults to DESC and any other column to ASC, and a function in ORDER BY is
  // also stored as a key. An ANN string holding only numbers becomes a vector, read by its own
  // reader that takes spaces, + and exponents, so +2e1 is 20, which the lexer would not accept;
  // any other string stays a text query. Parameters may drop the =, as in K1 -2 and HALF_LIFE 7.5,
  // and GRAPH EXPAND alone means depth 1.
  run_table({
      {"id, title FROM docs SPARSE SEARCH body BM25('neural nets', k1=1.2, b=0.75) LIMIT 5",
       "{from=docs; items=[id, title]; sparse=body:bm25 'neural nets' k1=1.2 b=0.75; limit=5}"},
      {"* FROM t SPARSE SEARCH", "{from=t; items=[*]; sparse=bm25}"},
      {"* FROM t SPARSE SEARCH title LIMIT 2", "{from=t; items=[*]; sparse=title:bm25; limit=2}"},
      {"* FROM t SPARSE SEARCH bm25('q')", "{from=t; items=[*]; sparse=bm25 'q'}"},
      {"* FROM t SPARSE SEARCH title splade(k1=2)", "{from=t; items=[*]; sparse=title:splade k1=2}"},
      {"* FROM t SPARSE SEARCH body Splade('q', K1 -2)", "{from=t; items=[*]; sparse=body:splade 'q' k1=-2}"},
      // k1 and b survive a later clause that leaves them out; the query and method are replaced.
      {"* FROM t SPARSE SEARCH body BM25('a', k1=1) SPARSE SEARCH body X('b', b=0.5)",
       "{from=t; items=[*]; sparse=body:x 'b' k1=1 b=0.5}"},
      {"* FROM docs VECTOR SEARCH embedding ANN('0.1,-0.2,0.3')",
       "{from=docs; items=[*]; vector [0.1, -0.2, 0.3]}"},
      {"* FROM docs VECTOR SEARCH embedding ANN([0.1, -0.2, -3])", "{from=docs; items=[*]; vector [0.1, -0.2, -3]}"},
      {"* FROM docs VECTOR SEARCH embedding ANN([0.1 2])", "{from=docs; items=[*]; vector [0.1, 2]}"},
      {"* FROM docs VECTOR SEARCH emb hnsw(' 1 , +2e1 ')", "{from=docs; items=[*]; vector [1, 20]}"},
      {"* FROM docs VECTOR SEARCH embedding ANN('cats')", "{from=docs; items=[*]; vector 'cats'}"},
      {"* FROM docs VECTOR SEARCH", "{from=docs; items=[*]; vector}"},
      {"* FROM docs VECTOR SEARCH e ANN('a') VECTOR SEARCH e DOT([1])", "{from=docs; items=[*]; vector [1]}"},
      {"* FROM docs LIMIT 5 LIMIT 7 OFFSET 3", "{from=docs; items=[*]; limit=7; offset=3}"},
      {"* FROM docs LIMIT 0", "{from=docs; items=[*]; limit=0}"},
      {"* FROM docs ORDER BY score", "{from=docs; items=[*]; order=score DESC}"},
      {"* FROM docs ORDER BY Title", "{from=docs; items=[*]; order=title ASC}"},
      {"* FROM docs ORDER BY score ASC", "{from=docs; items=[*]; order=score ASC}"},
      {"* FROM docs ORDER BY lower(title) DESC", "{from=docs; items=[*]; order=lower(title) DESC key=lower(title)}"},
      {"lang, count(*) FROM t GROUP BY Lang, date_trunc('month', ts) HAVING count > 1",
       "{from=t; items=[lang, COUNT()]; group_by=[lang, date_trunc(month,ts)=date_trunc('month', ts)]; "
       "having=count > '1'}"},
      {"* FROM t GROUP BY a GROUP BY b", "{from=t; items=[*]; group_by=[b]}"},
      {"* FROM t FACETS (Lang, year)", "{from=t; items=[*]; facets=[lang, year]}"},
      {"* FROM t BOOST(year, 2) BOOST(Lang, 1.5) BOOST(year, 3)", "{from=t; items=[*]; boosts={lang: 1.5, year: 3}}"},
      {"* FROM t DECAY(ts, half_life=30)", "{from=t; items=[*]; decay=(ts, 30)}"},
      {"* FROM t DECAY(ts, HALF_LIFE 7.5)", "{from=t; items=[*]; decay=(ts, 7.5)}"},
      {"* FROM t DECAY(ts, 2)", "{from=t; items=[*]; decay=(ts, 2)}"},
      {"* FROM t HIGHLIGHT", "{from=t; items=[*]; highlight}"},
      {"* FROM t HIGHLIGHT(80)", "{from=t; items=[*]; highlight=80}"},
      {"* FROM t GRAPH EXPAND", "{from=t; items=[*]; expand=1}"},
      {"* FROM t GRAPH EXPAND 2 FUSION K = 30", "{from=t; items=[*]; expand=2; fusion_k=30}"},
      {"* FROM t FUSION K 10 FUSION K", "{from=t; items=[*]}"},
      {"* FROM t HYDE CRAG DISTRIBUTED", "{from=t; items=[*]; hyde; crag; distributed}"},
  });
}

// AND binds tighter than OR, so a = 1 OR b = 2 AND c = 3 groups as OR(a, AND(b, c)), and a run of
// ANDs is kept as one AND holding all its operands.
TEST(SelectParserTest, Predicates) {
  // Every right-hand value is stored as a quoted string: numbers keep their sign, +2 becomes '2',
  // and a bare word such as FR or x becomes a lower-cased string. A quoted '9.5' is accepted here
  // while the unquoted 9.5 is an error in the Errors test. An IN list may end with a comma.
  run_table({
      {"* FROM t WHERE a = 1 OR b = 2 AND c = 3", "{from=t; items=[*]; where=OR(a = '1', AND(b = '2', c = '3'))}"},
      {"* FROM t WHERE (a = 1 OR b = 2) AND c = 3", "{from=t; items=[*]; where=AND(OR(a = '1', b = '2'), c = '3')}"},
      {"* FROM t WHERE a = x AND b != 'Y' AND c < 1 AND d <= 2 AND e > 3 AND f >= 4",
       "{from=t; items=[*]; where=AND(a = 'x', b != 'Y', c < '1', d <= '2', e > '3', f >= '4')}"},
      {"* FROM t WHERE price > '9.5'", "{from=t; items=[*]; where=price > '9.5'}"},
      {"* FROM t WHERE n > -5 AND m IN (-1, +2) AND lower(x) = -3",
       "{from=t; items=[*]; where=AND(n > '-5', m IN ['-1', '2'], lower(x) = '-3')}"},
      {"substr(a, -2, 1) FROM t", "{from=t; items=[substr(a, '-2', '1')]}"},
      {"* FROM t WHERE Lang IN ('en', FR, 3,)", "{from=t; items=[*]; where=lang IN ['en', 'fr', '3']}"},
      {"* FROM t WHERE x NOT BETWEEN 1 AND 5", "{from=t; items=[*]; where=x NOT BETWEEN '1' AND '5'}"},
      {"* FROM t WHERE x BETWEEN a AND 'B'", "{from=t; items=[*]; where=x BETWEEN 'a' AND 'B'}"},
      {"* FROM t WHERE t LIKE 'ab%' OR u NOT LIKE '%z'", "{from=t; items=[*]; where=OR(t LIKE 'ab%', u NOT LIKE '%z')}"},
      {"* FROM t WHERE lower(title) != 'x'", "{from=t; items=[*]; where=lower(title) != 'x'}"},
      // An AND followed by a clause word is left to the clause loop.
      {"* FROM t WHERE lang = 'en' AND SPARSE SEARCH body BM25('q')",
       "{from=t; items=[*]; where=lang = 'en'; sparse=body:bm25 'q'}"},
      {"* FROM t WHERE a = 1 AND b = 2 AND LIMIT 3", "{from=t; items=[*]; where=AND(a = '1', b = '2'); limit=3}"},
      {"* FROM t WHERE a = 1 AND ORDER BY score", "{from=t; items=[*]; where=a = '1'; order=score DESC}"},
  });
}

// Positions are 1-based bytes: WHER in the first positioned row starts at byte 21, a LIMIT at the
// end of SELECT * FROM docs LIMIT reports 25, one past the text, and the unclosed-parenthesis rows
// point at the ( itself, byte 40 after BM25 and byte 36 after ANN.
TEST(SelectParserTest, Errors) {
  // Rows to note: NOT IN is not supported and fails as a missing comparison operator, JOIN ON must
  // name the FROM table on its left and the JOIN table on its right, and a bare SUM or an empty
  // MAX() fails while COUNT alone is allowed.
  struct ErrCase {
    std::string sql;
    std::string message;
  } cases[] = {
      {"SELECT", "expected select expression"},
      {"SELECT a", "expected comma or FROM in select list"},
      {"SELECT a,", "expected select expression"},
      {"SELECT a b c FROM t", "expected comma or FROM in select list"},
      {"SELECT * x FROM t", "expected comma or FROM in select list"},
      {"SELECT a AS FROM t", "AS requires an alias name"},
      {"SELECT a AS 5 FROM t", "AS requires an alias name"},
      {"SELECT SUM FROM t", "aggregate requires a column argument"},
      {"SELECT SUM(*) FROM t", "aggregate * only supported for COUNT"},
      {"SELECT MAX() FROM t", "aggregate requires column argument"},
      {"SELECT COUNT(* FROM t", "expected ) after aggregate"},
      {"SELECT SUM(a FROM t", "expected ) after aggregate"},
      {"SELECT lower(a, b) FROM t", "function lower expects 1 argument(s), got 2"},
      {"SELECT concat() FROM t", "function concat expects at least 1 argument(s), got 0"},
      {"SELECT substr(title) FROM t", "function substr expects 2..3 argument(s), got 1"},
      {"SELECT now(1) FROM t", "function now expects 0 argument(s), got 1"},
      {"SELECT foo(a) FROM t", "unknown function foo"},
      {"SELECT lower(a b) FROM t", "expected , or ) in function arguments"},
      {"SELECT lower(,) FROM t", "expected expression"},
      {"SELECT * FROM", "expected table name"},
      {"SELECT * FROM a JOIN", "table name after JOIN"},
      {"SELECT * FROM a JOIN b a.id = b.id", "expected ON, got A"},
      {"SELECT * FROM a JOIN b ON 1", "expected table.column in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a id", "expected . after table name in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a. = b.id", "expected column after table. in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a.id b.id", "JOIN ON requires ="},
      {"SELECT * FROM a JOIN b ON b.id = a.id", "JOIN ON left side must use a, got b"},
      {"SELECT * FROM a JOIN b ON a.id = c.id", "JOIN ON right side must use b, got c"},
      {"SELECT * FROM t WHERE", "predicate requires column name"},
      {"SELECT * FROM t WHERE 5 = 5", "predicate requires column name"},
      {"SELECT * FROM t WHERE a", "predicate requires comparison operator"},
      {"SELECT * FROM t WHERE lang NOT IN ('en')", "predicate requires comparison operator"},
      {"SELECT * FROM t WHERE price > 9.5", "expected literal value"},
      {"SELECT * FROM t WHERE (a = 1", "expected ) after grouped predicate"},
      {"SELECT * FROM t WHERE lower(a) 'x'", "function predicate requires a comparison operator"},
      {"SELECT * FROM t WHERE upper(a, b) = 'x'", "function upper expects 1 argument(s), got 2"},
      {"SELECT * FROM t WHERE a IN 'x'", "IN requires ("},
      {"SELECT * FROM t WHERE a IN ()", "IN requires at least one value"},
      {"SELECT * FROM t WHERE a IN ('x' 'y')", "expected , or ) in IN list"},
      {"SELECT * FROM t WHERE a BETWEEN 1 OR 5", "expected AND, got OR"},
      {"SELECT * FROM t WHERE a = 1 AND", "predicate requires column name"},
      {"SELECT * FROM t HAVING count", "predicate requires comparison operator"},
      {"SELECT * FROM t GROUP lang", "expected BY, got LANG"},
      {"SELECT * FROM t GROUP BY", "GROUP BY requires at least one column"},
      {"SELECT * FROM t GROUP BY a,", "GROUP BY requires at least one column"},
      {"SELECT * FROM t ORDER BY", "ORDER BY requires a column name or SCORE"},
      {"SELECT * FROM t ORDER title", "expected BY, got TITLE"},
      {"SELECT * FROM t FACETS lang", "FACETS requires (col1, col2, ...)"},
      {"SELECT * FROM t FACETS ()", "FACETS requires at least one column"},
      {"SELECT * FROM t FACETS (1)", "FACETS requires column names"},
      {"SELECT * FROM t FACETS (a,)", "FACETS requires column names"},
      {"SELECT * FROM t FACETS (a b)", "expected , or ) in FACETS list"},
      {"SELECT * FROM t BOOST year", "BOOST requires (field, factor)"},
      {"SELECT * FROM t BOOST(1, 2)", "BOOST requires a field name"},
      {"SELECT * FROM t BOOST(year 2)", "BOOST requires (field, factor)"},
      {"SELECT * FROM t BOOST(year, 'x')", "BOOST factor must be a number"},
      {"SELECT * FROM t BOOST(year, 2", "BOOST requires closing )"},
      {"SELECT * FROM t DECAY ts", "DECAY requires (field, half_life=N)"},
      {"SELECT * FROM t DECAY(1, 2)", "DECAY requires a field name"},
      {"SELECT * FROM t DECAY(ts 2)", "DECAY requires (field, half_life=N)"},
      {"SELECT * FROM t DECAY(ts, half_life='x')", "DECAY half_life must be a number"},
      {"SELECT * FROM t DECAY(ts, 2", "DECAY requires closing )"},
      {"SELECT * FROM t HIGHLIGHT('x')", "HIGHLIGHT(len) requires a number"},
      {"SELECT * FROM t HIGHLIGHT(1.5)", "HIGHLIGHT(len) requires a number"},
      {"SELECT * FROM t HIGHLIGHT(5", "HIGHLIGHT requires closing )"},
      {"SELECT * FROM t SPARSE SEARCH body BM25('q', k=1)", "BM25 only accepts k1= and b= params"},
      {"SELECT * FROM t SPARSE SEARCH body BM25('q', 5)", "BM25 only accepts k1= and b= params"},
      {"SELECT * FROM t SPARSE SEARCH body BM25('q', k1='x')", "BM25 k1/b requires a number"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('0.1,,0.3')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('a,b')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('1,')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([])", "empty vector literal"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([0.1, 'x'])", "expected number in vector literal"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([0.1", "expected number in vector literal"},
      {"SELECT * FROM t GRAPH 2", "expected EXPAND"},
      {"SELECT * FROM t FUSION 10", "expected K"},
      // A word where a clause belongs, a stray token and an unclosed bracket are errors with a position.
      {"SELECT id FROM docs WHER source = 'arxiv'",
       "syntax error at position 21: unexpected WHER where a clause belongs (WHERE, ORDER BY, LIMIT, ...)"},
      {"SELECT id FROM docs LIMT 3", "syntax error at position 21: unexpected LIMT where a clause belongs (WHERE, ORDER BY, LIMIT, ...)"},
      {"SELECT * FROM docs 5", "syntax error at position 20: unexpected 5"},
      {"SELECT * FROM docs LIMIT 3 JOIN b ON docs.a = b.a", "syntax error at position 28: JOIN must follow the FROM table directly"},
      {"SELECT * FROM t SPARSE body", "expected SEARCH, got BODY"},
      {"SELECT * FROM t SPARSE SEARCH body BM25('q', k1=2", "syntax error at position 40: unclosed ( of SPARSE SEARCH: expected ) but got end of text"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('cats' LIMIT 2", "syntax error at position 36: unclosed ( of VECTOR SEARCH: expected ) but got LIMIT"},
      {"SELECT * FROM docs LIMIT", "syntax error at position 25: LIMIT requires a whole number, got end of text"},
      {"SELECT * FROM docs LIMIT -1", "syntax error at position 26: LIMIT must not be negative, got -1"},
      {"SELECT * FROM docs OFFSET -5", "syntax error at position 27: OFFSET must not be negative, got -5"},
      {"SELECT * FROM docs LIMIT 2.5", "syntax error at position 26: LIMIT requires a whole number, got 2.5"},
      {"SELECT * FROM docs HIGHLIGHT(-1)", "syntax error at position 30: HIGHLIGHT length must not be negative, got -1"},
      {"SELECT * FROM docs GRAPH EXPAND -1", "syntax error at position 33: GRAPH EXPAND must not be negative, got -1"},
      {"SELECT * FROM docs FUSION K = x", "syntax error at position 31: FUSION K requires a whole number, got X"},
  };
  // select_of strips only the position tail, so rows that start with "syntax error at position"
  // are compared with that prefix kept.
  for (const auto& c : cases) EXPECT_EQ(select_of(c.sql), "error: " + c.message) << c.sql;
}

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Parentheses and function calls count toward one depth limit of 256: 256 of either alone parse,
// while 257 parentheses fail, and so do 200 parentheses around 100 lower( calls, 300 levels,
// though each kind alone is under the limit. The 50000-deep rows are stopped by the limit with
// that message rather than by an unclosed-parenthesis error.
TEST(SelectParserTest, NestingIsBoundedInsteadOfExhaustingTheStack) {
  const std::string ok_preds = "SELECT * FROM t WHERE " + repeat("(", 256) + "a = 1" + repeat(")", 256);
  EXPECT_TRUE(parse(ok_preds).is_ok());
  const std::string ok_calls = "SELECT " + repeat("lower(", 256) + "a" + repeat(")", 256) + " FROM t";
  EXPECT_TRUE(parse(ok_calls).is_ok());
  for (const std::string& deep : {"SELECT * FROM t WHERE " + repeat("(", 257) + "a = 1" + repeat(")", 257),
                                  "SELECT * FROM t WHERE " + repeat("(", 50000),
                                  "SELECT count(" + repeat("abs(", 50000) + " FROM t",
                                  "SELECT * FROM t WHERE " + repeat("(", 200) + repeat("lower(", 100) + "a" +
                                      repeat(")", 100) + " = 1" + repeat(")", 200)}) {
    auto r = parse(deep);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(testing::without_position(r.message()), "expression nested deeper than 256 levels");
  }
}

// Starting at index 1 skips the x token; on success the cursor is left on the semicolon, so a
// caller reading several statements handles the separator itself.
TEST(SelectParserTest, ParseSelectStmtLeavesTheEndingToken) {
  const auto tokens = *tokenize("x SELECT a FROM t LIMIT 2; SHOW TABLES");
  size_t cursor = 1;
  auto r = parse_select_stmt(tokens, cursor);
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->limit, 2u);
  EXPECT_EQ(tokens[cursor].kind, TokenKind::Semicolon);

  // On an error the cursor is not moved.
  cursor = 0;
  auto bad = parse_select_stmt(tokens, cursor);
  ASSERT_FALSE(bad.is_ok());
  // This message is compared raw and has no "(at position ...)" tail.
  EXPECT_EQ(bad.message(), "expected SELECT, got X");
  EXPECT_EQ(cursor, 0u);
}

// An absent clause leaves the defaults: no limit, offset 0, expand depth 1, fusion_k 60, no sparse
// method and no vector search. Equality with a SelectStmt holding only the table and one column
// shows the parser sets no other field.
TEST(SelectParserTest, DefaultsOfAnAbsentClause) {
  auto r = parse("SELECT a FROM t");
  ASSERT_TRUE(r.is_ok());
  const SelectStmt& s = std::get<Select>((*r)[0]).select;
  SelectStmt want;
  want.table = "t";
  want.projection.push_back(SelectExpr{SelectExpr::Column{"a", std::nullopt, {}}});
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.limit, std::nullopt);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.expand_depth, 1u);
  EXPECT_EQ(s.fusion_k, 60u);
  EXPECT_FALSE(s.sparse_method.has_value());
  EXPECT_FALSE(s.vector_search);
}

// output_name is the alias if one is given, else the column name, else for a function its name
// with arguments joined by commas and no spaces; aggregates and * have none. Expr::alias writes a
// literal argument unquoted, so the string a b keeps its space.
TEST(SelectParserTest, OutputNamesAndAliases) {
  auto r = parse("SELECT substr(title, 1, 3), lower(t) AS l, a, b AS c, count(x), * FROM t");
  ASSERT_TRUE(r.is_ok()) << r.message();
  const auto& items = std::get<Select>((*r)[0]).select.projection;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].output_name(), "substr(title,1,3)");
  EXPECT_EQ(items[1].output_name(), "l");
  EXPECT_EQ(items[2].output_name(), "a");
  EXPECT_EQ(items[3].output_name(), "c");
  EXPECT_EQ(items[4].output_name(), std::nullopt);
  EXPECT_EQ(items[5].output_name(), std::nullopt);
  EXPECT_EQ(Expr::func("concat", {Expr::literal("a b"), Expr::func("now", {})}).alias(), "concat(a b,now())");
}

}  // namespace
}  // namespace quelmar::sql
