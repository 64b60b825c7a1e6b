/*
 * Tests parse on every statement form other than the inner details of SELECT. A success is
 * rendered by stmts_text with statements joined by " | ", so each row shows the normalised tree:
 * lower-cased table names, default modes and values as quoted strings. Error rows are compared
 * after without_position; their expected texts have no "(at position N, near X)" tail, while
 * messages that begin with "syntax error at position N" keep it, and the tail itself is checked on
 * raw messages in EveryErrorGivesItsPosition.
 */
#include <gtest/gtest.h>

#include "quelmar/sql/parser.h"
#include "tree_text.h"

namespace quelmar::sql {
namespace {

using testing::stmts_text;

struct Case {
  std::string sql;
  std::string want;  // the tree text, or the exact error message
};

// Gives the tree text of sql, or its full parse error prefixed with "error: ", position included.
std::string parse_text(const std::string& sql) {
  auto r = parse(sql);
  if (!r) return "error: " + r.message();
  return stmts_text(*r);
}

// With errors set every row must fail and match want; otherwise its output, tree or error, must
// match.
void run_table(const std::vector<Case>& cases, bool errors) {
  for (const auto& c : cases) {
    auto r = parse(c.sql);
    if (errors) {
      // The streamed stmts_text(*r) is evaluated only when the assertion fails, which is when r
      // holds statements, so it does not read a failed result.
      ASSERT_FALSE(r.is_ok()) << c.sql << " parsed to " << stmts_text(*r);
      // without_position lets a row name just the phrase; rows whose message starts with "syntax
      // error at position N" still carry that prefix in want.
      EXPECT_EQ(testing::without_position(r.message()), c.want) << c.sql;
    } else {
      // A success row compares parse_text, so an unexpected error shows up in the failure with its
      // full message.
      EXPECT_EQ(parse_text(c.sql), c.want) << c.sql;
    }
  }
}

// Empty text and lone semicolons give no statements. A missing USING means HYBRID for tables and
// HNSW for indexes, and a column written without a type is TEXT. Table names, namespaces and
// column names are lower-cased, while CREATE INDEX shows its index and column names upper-cased as
// the lexer gave them. ALTER shows column types lower-cased, as decimal(10,2), where CREATE TABLE
// shows DECIMAL(10,2).
TEST(ParserTest, Statements) {
  // Values become quoted strings, TRUE and FALSE becoming '1' and '0', while NULL stays unquoted.
  // IF is read as IF EXISTS only when EXISTS follows, so DROP TABLE if and DROP TABLE IF drop a
  // table called if. STREAM and EXPLAIN may come before SELECT or after its clauses, and STREAM
  // EXPLAIN before it is accepted.
  run_table(
      {
          {"", ""},
          {";;", ""},
          {"DROP TABLE Docs; SHOW TABLES", "DROP TABLE docs | SHOW TABLES"},
          {"CREATE TABLE Notes (Title, N int, V VECTOR(384)) USING text",
           "CREATE TABLE notes (title TEXT, n INT, v VECTOR(384)) USING TEXT"},
          {"create table notes", "CREATE TABLE notes () USING HYBRID"},
          {"CREATE TABLE ns.t (a int)", "CREATE TABLE ns.t (a INT) USING HYBRID"},
          {"CREATE TABLE t (p DECIMAL(10, 2), e vector[3], g graph)",
           "CREATE TABLE t (p DECIMAL(10,2), e VECTOR[3], g GRAPH) USING HYBRID"},
          // Every statement keeps the namespace of its table.
          {"DELETE FROM ns.t WHERE id = 1", "DELETE ns.t WHERE id = '1'"},
          {"DELETE FROM t", "DELETE t"},
          {"upsert into NS.Docs (Url, text, n, ok, x) values ('a', 'b c', -3, true, null), ('d', '', 2.5, FALSE, 'y') "
           "key URL",
           "UPSERT ns.docs (url, text, n, ok, x) ('a', 'b c', '-3', '1', NULL)('d', '', '2.5', '0', 'y') KEY url"},
          {"CREATE INDEX idx ON docs (embedding)", "CREATE INDEX IDX ON docs (EMBEDDING) USING HNSW"},
          {"create index i on ns.Docs (c) using bm25", "CREATE INDEX I ON ns.docs (C) USING BM25"},
          {"ALTER TABLE docs ALTER COLUMN price TYPE DECIMAL(10,2) REWRITE",
           "ALTER docs COLUMN price TYPE decimal(10,2) REWRITE"},
          {"ALTER TABLE Docs ALTER COLUMN Price TYPE Vector[8]", "ALTER docs COLUMN price TYPE vector[8]"},
          {"ALTER TABLE Docs SET SEGMENT_WORKERS = 4", "ALTER docs SEGMENT_WORKERS 4"},
          {"ALTER TABLE ns.Docs ADD COLUMN Tag TEXT; alter table t add n Decimal(10, 2)",
           "ALTER ns.docs ADD tag text | ALTER t ADD n decimal(10,2)"},
          {"update NS.Docs set Lang = 'de', n = -3, ok = true, gone = null where year < 2000 or id in (1, 2)",
           "UPDATE ns.docs SET lang='de', n='-3', ok='1', gone=NULL WHERE OR(year < '2000', id IN ['1', '2'])"},
          {"UPDATE t SET a = 1.5", "UPDATE t SET a='1.5'"},
          {"SHOW INDEX FROM ns.t; SHOW INDEXES FROM T", "SHOW INDEXES ns.t | SHOW INDEXES t"},
          {"SHOW CREATE TABLE ns.T", "SHOW CREATE ns.t"},
          {"DROP TABLE IF EXISTS ns.t; DROP TABLE if; DROP TABLE IF", "DROP TABLE IF EXISTS ns.t | DROP TABLE if | DROP TABLE if"},
          {"ALTER TABLE ns.t SET SEGMENT_WORKERS = 2; COMPACT TABLE ns.t", "ALTER ns.t SEGMENT_WORKERS 2 | COMPACT ns.t"},
          {"SHOW MATERIALIZED VIEWS", "SHOW MVS"},
          {"DESC t; DESCRIBE ns.u;", "DESCRIBE t | DESCRIBE ns.u"},
          {"SELECT a FROM t -- the rest of the line is a comment\n; SHOW TABLES", "SELECT {from=t; items=[a]} | SHOW TABLES"},
          {"COMPACT TABLE t FULL; COMPACT TABLE u", "COMPACT t FULL | COMPACT u"},
          {"CREATE MATERIALIZED VIEW V AS SELECT * FROM t", "CREATE MV v AS {from=t; items=[*]}"},
          {"REFRESH MATERIALIZED VIEW V; DROP MATERIALIZED VIEW v", "REFRESH MV v | DROP MV v"},
          {"STREAM SELECT * FROM t", "SELECT {from=t; items=[*]; stream}"},
          {"EXPLAIN SELECT * FROM t", "SELECT {from=t; items=[*]; explain}"},
          {"STREAM EXPLAIN SELECT * FROM t", "SELECT {from=t; items=[*]; stream; explain}"},
          {"SELECT * FROM t EXPLAIN STREAM", "SELECT {from=t; items=[*]; stream; explain}"},
          {"WITH a AS (SELECT * FROM t SPARSE SEARCH body BM25('x')) SELECT * FROM a",
           "SELECT {ctes=[a: {from=t; items=[*]; sparse=body:bm25 'x'}]; from=a; items=[*]}"},
          {"EXPLAIN WITH A AS (SELECT * FROM t), b AS (SELECT id FROM a) SELECT * FROM b; SHOW TABLES",
           "SELECT {ctes=[a: {from=t; items=[*]}, b: {from=a; items=[id]}]; from=b; items=[*]; explain} | SHOW TABLES"},
      },
      false);
}

// These compare the raw message, whose tail names the byte position and the token found there.
// Positions count the whole text: SHOW TABLES;\nDESC is 17 bytes, so end of text is position 18,
// and in the first row FROM starts at byte 16.
TEST(ParserTest, EveryErrorGivesItsPosition) {
  for (const auto& [sql, want] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT lower(a FROM t", "expected , or ) in function arguments (at position 16, near FROM)"},
           {"SHOW TABLES;\nDESC", "expected table name (at position 18, near end of text)"},
           {"SELECT * FROM t WHERE (a = 1", "expected ) after grouped predicate (at position 29, near end of text)"},
       }) {
    // This is the raw message from parse; the table tests remove this tail before comparing.
    auto r = parse(sql);
    ASSERT_FALSE(r.is_ok()) << sql;
    EXPECT_EQ(r.message(), want);
  }
}

// Messages come in two forms: short phrases that run_table compares without their position tail,
// and full texts that start with "syntax error at position N" and are compared whole. Positions
// are 1-based bytes; in the SEGMENT_WORKERS = -2 row the -2 starts at byte 37, and in UPSERT INTO
// docs (a) VALUES (1) position 32 is one past the 31-byte text, where KEY was expected.
TEST(ParserTest, StatementErrors) {
  // The order of the prefixes matters: EXPLAIN STREAM SELECT is refused although STREAM EXPLAIN
  // SELECT parses. UPSERT rows are counted from 1 against the column list, a column set twice in
  // UPDATE is an error, and a WITH must end in a SELECT. Stray tokens after a complete statement,
  // such as CASCADE or a second SHOW with no semicolon, are reported instead of ignored.
  run_table(
      {
          {"DROP TABLE ;", "table name after DROP TABLE"},
          {"DROP MATERIALIZED VIEW", "materialized view name after DROP MATERIALIZED VIEW"},
          {"DROP MATERIALIZED x", "expected VIEW, got X"},
          {"SHOW VIEWS", "expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
          {"SHOW;", "expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
          {"SHOW INDEXES t", "expected FROM, got T"},
          {"SHOW CREATE t", "expected TABLE, got T"},
          {"SHOW MATERIALIZED", "expected VIEWS"},
          {"SHOW INDEX FROM", "expected table name"},
          {"DESC ns.", "expected table after namespace."},
          {"ALTER docs", "expected TABLE, got DOCS"},
          {"ALTER TABLE", "table name after ALTER TABLE"},
          {"ALTER TABLE t ALTER price", "expected COLUMN, got PRICE"},
          {"ALTER TABLE t ALTER COLUMN 5", "column name after ALTER COLUMN"},
          {"ALTER TABLE t ALTER COLUMN c int", "expected TYPE, got INT"},
          {"ALTER TABLE t ALTER COLUMN c TYPE (3)", "expected column type"},
          {"ALTER TABLE docs SET SEGMENT_WORKERS 4", "ALTER TABLE SET SEGMENT_WORKERS requires ="},
          {"ALTER TABLE docs SET SEGMENT_WORKERS = x", "segment worker count after ="},
          {"ALTER TABLE docs RESET",
           "syntax error at position 18: expected ADD COLUMN, ALTER COLUMN or SET after ALTER TABLE docs, got RESET"},
          {"ALTER TABLE docs ADD COLUMN", "column name after ADD COLUMN"},
          {"ALTER TABLE docs ADD COLUMN tag",
           "syntax error at position 32: expected the type of column tag, as in ALTER TABLE docs ADD COLUMN tag int"},
          {"UPDATE t a = 1",
           "syntax error at position 10: UPDATE needs SET field = value, as in UPDATE docs SET lang = 'en', "
           "year = 2020 WHERE id < 10"},
          {"UPDATE t SET a 1", "syntax error at position 16: expected = after a in UPDATE, got 1"},
          {"UPDATE t SET a = b",
           "syntax error at position 18: expected a value (a string, a number, TRUE, FALSE or NULL), got B"},
          {"UPDATE t SET a = 1, a = 2", "column a is set twice in UPDATE"},
          {"UPDATE t SET a = 1 WHERE", "predicate requires column name"},
          {"ALTER TABLE docs SET WORKERS", "expected SEGMENT_WORKERS, got WORKERS"},
          {"CREATE TABLE (a)", "expected table name"},
          {"CREATE TABLE t (a int b)", "expected ',' or ')' in CREATE TABLE column list"},
          {"CREATE TABLE t (a int", "expected ',' or ')' in CREATE TABLE column list"},
          {"CREATE TABLE t (5)", "expected column name in CREATE TABLE"},
          {"CREATE TABLE t (a,", "expected column name in CREATE TABLE"},
          {"CREATE INDEX (x)", "index name after CREATE INDEX"},
          {"CREATE INDEX i FOR t (c)", "CREATE INDEX requires ON table"},
          {"CREATE INDEX i ON (c)", "expected table name"},
          {"CREATE INDEX i ON t c", "CREATE INDEX requires (column)"},
          {"CREATE INDEX i ON t ()", "column name in CREATE INDEX"},
          {"CREATE INDEX i ON t (c", "CREATE INDEX missing closing paren"},
          {"CREATE MATERIALIZED VIEW (", "materialized view name"},
          {"CREATE MATERIALIZED VIEW v SELECT", "expected AS, got SELECT"},
          {"CREATE MATERIALIZED VIEW v AS WITH", "expected SELECT, got WITH"},
          {"CREATE MATERIALIZED VIEW v AS", "expected SELECT"},
          {"REFRESH MATERIALIZED VIEW 1", "materialized view name after REFRESH"},
          {"COMPACT TABLE", "table name after COMPACT TABLE"},
          {"COMPACT t", "expected TABLE, got T"},
          {"DELETE t", "expected FROM, got T"},
          {"UPSERT docs (a) VALUES (1) KEY a", "expected INTO, got DOCS"},
          {"UPSERT INTO docs (a) VALUES (1)",
           "syntax error at position 32: UPSERT ends with KEY column, as in UPSERT INTO docs (url, text) VALUES ('u1', "
           "'some text') KEY url"},
          {"UPSERT INTO docs (a) VALUES (x) KEY a",
           "syntax error at position 30: expected a value (a string, a number, TRUE, FALSE or NULL), got X"},
          {"UPSERT INTO docs (a, b) VALUES (1) KEY a", "row 1 has 1 values for 2 columns"},
          {"UPSERT INTO docs () VALUES () KEY a", "expected a column name in the UPSERT column list"},
          {"DELETE FROM t WHERE", "predicate requires column name"},
          {"EXPLAIN DELETE FROM t WHERE id = 1", "EXPLAIN requires a SELECT statement"},
          {"EXPLAIN STREAM SELECT * FROM t", "EXPLAIN requires a SELECT statement"},
          {"STREAM SHOW TABLES", "STREAM requires a SELECT statement"},
          {"WITH 5", "CTE name after WITH"},
          {"WITH a (SELECT * FROM t) SELECT * FROM a", "CTE requires AS (<select>)"},
          {"WITH a AS SELECT * FROM t", "CTE requires AS (<select>)"},
          {"WITH a AS (SELECT * FROM t SELECT * FROM a",
           "syntax error at position 28: unexpected SELECT where a clause belongs (WHERE, ORDER BY, LIMIT, ...)"},
          {"WITH a AS (SELECT * FROM t; SELECT * FROM a", "CTE missing closing ')'"},
          {"WITH a AS (SELECT * FROM t) DELETE FROM t", "WITH requires a trailing SELECT"},
          {"WITH a AS (SHOW TABLES) SELECT * FROM a", "expected SELECT, got SHOW"},
          // The first error discards the statements parsed before it.
          {"SHOW TABLES; DROP TABLE", "table name after DROP TABLE"},
          // Nothing written is passed over: unknown statements, unsupported forms and stray text after a
          // statement are errors that name what was found and where.
          {"SELEC id FROM docs",
           "syntax error at position 1: unknown statement SELEC (a statement starts with SELECT, WITH, EXPLAIN, "
           "STREAM, CREATE, DROP, ALTER, DELETE, UPDATE, UPSERT, SHOW, DESCRIBE, REFRESH or COMPACT)"},
          {"SHOW TABLES; 5", "syntax error at position 14: expected a statement (SELECT, WITH, EXPLAIN, STREAM, "
                             "CREATE, DROP, ALTER, DELETE, UPDATE, UPSERT, SHOW, DESCRIBE, REFRESH or COMPACT), got 5"},
          {"CREATE VIEW v AS SELECT a FROM t",
           "syntax error at position 8: expected TABLE, INDEX or MATERIALIZED VIEW after CREATE, got VIEW"},
          {"DROP INDEX x", "syntax error at position 6: expected TABLE or MATERIALIZED VIEW after DROP, got INDEX"},
          {"SHOW TABLES SHOW TABLES", "syntax error at position 13: unexpected SHOW after the end of the statement"},
          {"DROP TABLE t CASCADE", "syntax error at position 14: unexpected CASCADE after the end of the statement"},
          {"SELECT * FROM t ) LIMIT 3", "syntax error at position 17: unexpected ) after the end of the statement"},
          {"CREATE TABLE t USING 'x'",
           "syntax error at position 22: expected a mode (TEXT, HYBRID or VECTOR) after USING, got 'x'"},
          {"CREATE INDEX i ON t (c) USING 5", "syntax error at position 31: expected an index method after USING, got 5"},
          {"CREATE TABLE t (v vector(3)", "expected ',' or ')' in CREATE TABLE column list"},
          {"CREATE TABLE t (v vector(3", "syntax error at position 25: unclosed ( in column type"},
          {"ALTER TABLE t SET SEGMENT_WORKERS = -2", "syntax error at position 37: SEGMENT_WORKERS must not be negative, got -2"},
      },
      true);
}

}  // namespace
}  // namespace quelmar::sql
