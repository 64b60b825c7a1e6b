// Statement dispatch in the style of a SQL logic test: statements in order, each with the exact outcome.
#include "quelmar/exec/dispatch.h"

#include <gtest/gtest.h>

#include "exec_engine_fixture.h"
#include "quelmar/sql/catalog_store.h"
#include "test_dir.h"

namespace quelmar::exec {
namespace {

// One statement and the exact text its outcome must render to.
struct Step {
  const char* sql;
  const char* expect;  // a message, "ValueError: …" / "OSError: …", or the rendered rows
};

// Turns any outcome into one string: an EXPLAIN result as "plan: ..." and other searches and
// analytics as rendered rows. An OS error gets the prefix "OSError: " and any other error
// "ValueError: ", matching the Step format.
std::string outcome_text(const SqlOutcome& o) {
  switch (o.kind()) {
    case SqlOutcome::Kind::Message:
      return *o.message();
    case SqlOutcome::Kind::Search:
      return o.search()->plan ? "plan: " + *o.search()->plan : testing::render(*o.search());
    case SqlOutcome::Kind::Analytics:
      return testing::render(*o.analytics());
    case SqlOutcome::Kind::Error:
      return std::string(o.error()->kind == SqlErrorKind::OS ? "OSError: " : "ValueError: ") + o.error()->message;
  }
  return "?";
}

// All steps share one session, so each sees what the earlier ones created or dropped. EXPECT_EQ
// lets a mismatch be reported and the script go on.
void run_script(SqlSession& session, const std::vector<Step>& steps) {
  for (const Step& step : steps) EXPECT_EQ(outcome_text(execute_sql(session, step.sql)), step.expect) << step.sql;
}

TEST(DispatchTest, InMemoryDatabase) {
  TestDir root;
  search::DagRunner engine;
  sql::Binder binder;
  // The last session field is empty here, while OpenDatabase passes the root. With it empty,
  // writes, segment settings, compaction and materialized views below are refused as needing a
  // local on-disk database.
  SqlSession session{engine, binder, root.path(), std::nullopt};
  // In the three-statement script, table a stays registered after statement 2 fails, and c is
  // never created because execution stops at the first failure.
  run_script(session, {
      {"", "ok:0 stmts"},
      {";;", "ok:0 stmts"},
      // Several statements run in order; the last one answers and the first failure says which it was.
      {"SHOW TABLES; SHOW TABLES", "table|rows"},
      {"CREATE TABLE a (x int) USING text; CREATE TABLE b USING nope; CREATE TABLE c",
       "ValueError: statement 2 of 3 failed: unsupported CREATE TABLE USING NOPE"},
      {"SHOW CREATE TABLE c", "ValueError: unknown table c (tables: a)"},
      {"SHOW CREATE TABLE a", "CREATE TABLE a USING TEXT"},  // the first statement's entry stays
      {"SELECT FROM", "ValueError: expected table name (at position 12, near end of text)"},
      {"CREATE TABLE docs (title text, v vector(3)) USING vector", "ok: created table docs"},
      // A second CREATE TABLE never re-declares a table; IF NOT EXISTS accepts what agrees with it.
      {"CREATE TABLE docs (title text, v vector(3)) USING vector",
       "ValueError: table docs already exists (create_table(..., exist_ok=True) or CREATE TABLE IF NOT EXISTS opens it)"},
      {"CREATE TABLE IF NOT EXISTS docs (title text, v vector(3)) USING vector", "ok: table docs exists"},
      {"CREATE TABLE IF NOT EXISTS docs USING text",
       "ValueError: table docs already exists with another declaration: USING VECTOR, not USING TEXT"},
      {"CREATE TABLE ns.Docs", "ok: created table ns.docs"},
      {"CREATE TABLE t (a int) USING fulltext", "ValueError: unsupported CREATE TABLE USING FULLTEXT"},
      {"SHOW CREATE TABLE nope", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"SHOW CREATE TABLE docs", "CREATE TABLE docs USING VECTOR"},
      {"SHOW CREATE TABLE NS.Docs", "CREATE TABLE ns.docs USING HYBRID"},  // the namespace names another table
      {"CREATE TABLE _views", "ValueError: invalid table name \"_views\": names starting with \"_\" are reserved for the engine"},
      {"CREATE INDEX i ON docs (embedding) USING hnsw", "ValueError: table docs not found or has no documents"},
  });
  // CREATE INDEX was refused while docs had no documents; documents are added straight through the
  // engine, after which the same statement succeeds.
  ASSERT_TRUE(engine.add_documents("docs", testing::fixture_docs()).is_ok());
  // DELETE WHERE id = 'x' matches no row, so it reports 0 deleted rows instead of the on-disk
  // refusal the other DELETE statements get.
  run_script(session, {
      {"CREATE INDEX i ON docs (embedding) USING hnsw", "ok: created index I on docs (EMBEDDING) USING HNSW"},
      {"CREATE INDEX i ON docs (embedding) USING ivf", "ValueError: unsupported index type IVF"},
      {"CREATE INDEX i ON nothere (x) USING bm25", "ValueError: unknown table nothere (tables: a, docs, ns.docs)"},
      {"SELECT id FROM nope", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"DELETE FROM nope WHERE id = 1", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"DESCRIBE nope", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"COMPACT TABLE nope", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"DROP TABLE nope", "ValueError: unknown table nope (tables: a, docs, ns.docs)"},
      {"DROP TABLE IF EXISTS nope", "ok: table nope does not exist"},
      {"SELEC id FROM docs", "ValueError: syntax error at position 1: unknown statement SELEC (a statement starts "
                             "with SELECT, WITH, EXPLAIN, STREAM, CREATE, DROP, ALTER, DELETE, UPDATE, UPSERT, SHOW, "
                             "DESCRIBE, REFRESH or COMPACT)"},
      {"SELECT id FROM docs; DROP TABLE nope", "ValueError: statement 2 of 2 failed: unknown table nope (tables: a, "
                                               "docs, ns.docs)"},
      {"SHOW INDEXES FROM docs", "indexes on docs: (none)"},
      {"ALTER TABLE docs SET SEGMENT_WORKERS = 4", "ValueError: segment_workers requires a local on-disk database"},
      {"ALTER TABLE docs ALTER COLUMN price TYPE int", "ValueError: ALTER COLUMN TYPE requires a local on-disk database"},
      {"COMPACT TABLE docs FULL", "ValueError: COMPACT TABLE requires a local on-disk database"},
      {"STREAM EXPLAIN SELECT id FROM docs", "ValueError: EXPLAIN does not support STREAM"},
      {"EXPLAIN SELECT COUNT(*) FROM docs", "plan: TrivialCountScan(table=docs rows=6)"},
      {"CREATE MATERIALIZED VIEW top AS SELECT id FROM docs SPARSE SEARCH body BM25('cat')",
       "ValueError: materialized views require a local on-disk database"},
      {"REFRESH MATERIALIZED VIEW top", "ValueError: materialized views require a local on-disk database"},
      {"DROP MATERIALIZED VIEW top", "ValueError: materialized views require a local on-disk database"},
      {"SHOW MATERIALIZED VIEWS", "ValueError: materialized views require a local on-disk database"},
      // Writes need a directory; a statement that changes no row has nothing to refuse.
      {"DELETE FROM docs WHERE id > 3", "ValueError: DELETE requires a local on-disk database"},
      {"DELETE FROM docs WHERE id = 'x'", "ok: deleted 0 rows from docs"},
      {"DELETE FROM docs", "ValueError: DELETE requires a local on-disk database"},
      {"UPDATE docs SET lang = 'it' WHERE year = 2019",
       "ValueError: upsert and update replace stored documents, which needs a local on-disk database"},
      {"ALTER TABLE docs ADD COLUMN n int", "ValueError: ALTER TABLE ADD COLUMN requires a local on-disk database"},
      {"SELECT id, title FROM docs WHERE lang = 'de'", "id|title\n2|Hund\n5|Cats"},
      {"SELECT lang, COUNT(*) FROM docs GROUP BY lang HAVING count >= 2", "lang|count\nde|2\nen|3"},
      {"SELECT id, text FROM docs VECTOR SEARCH embedding ANN('0,0,1') LIMIT 1 WHERE lang = 'fr'",
       "id|text\n4|le chat dort"},
      {"DESCRIBE docs", "table: docs\nrows: 6\nvector_dim: 3\nindexes: none"},
      {"SHOW TABLES", "table|rows"},
      {"DROP TABLE docs", "ok: dropped table docs"},
      {"DESCRIBE docs", "ValueError: unknown table docs (tables: a, ns.docs)"},
  });
}

}  // namespace
}  // namespace quelmar::exec

namespace quelmar::exec {
namespace {

// One opening of a database directory, as the Python Database holds it: the facade opened with reload
// and a binder whose catalog comes from "catalog.json".
struct OpenDatabase {
  // Opens the engine with reload, then registers each table manifest from the saved catalog in the
  // binder; if no catalog loads, the binder starts empty. The session is built last because it is
  // given the engine and binder, and the root is passed for both of its path fields.
  explicit OpenDatabase(const std::string& root) {
    auto opened = search::DagRunner::open_with_reload(root, true);
    EXPECT_TRUE(opened.is_ok()) << (opened.is_ok() ? "" : opened.message());
    engine = std::move(*opened);
    if (auto catalog = sql::load_catalog(root); catalog.is_ok())
      for (const sql::TableManifest* m : catalog->iter_tables()) binder.catalog().register_table(*m);
    session.emplace(SqlSession{*engine, binder, root, root});
  }
  // The struct owns the engine; the session was built with *engine, so the engine must outlive it.
  std::unique_ptr<search::DagRunner> engine;
  sql::Binder binder;
  // Optional, so the session can be built in the constructor body once the engine exists.
  std::optional<SqlSession> session;
};

// Two scopes open the same root one after the other, so the first opening is gone before the
// second shows what was stored.
TEST(DispatchTest, OnDiskDatabaseSurvivesReopen) {
  TestDir dir;
  const std::string root = dir.path() + "/db";
  {
    OpenDatabase db(root);
    run_script(*db.session, {
        {"CREATE TABLE docs (title text, year int, price float, v vector(3)) USING hybrid", "ok: created table docs"},
        {"SHOW TABLES", "table|rows\ndocs|0"},
    });
    ASSERT_TRUE(db.engine->add_documents("docs", testing::fixture_docs()).is_ok());
    // Under the declared types, '2021.5' is not an int, so year compares in float order and only
    // 2022 (id 5) passes. DELETE with id IN (1, 1, 2) counts the repeated 1 once and deletes 2
    // rows. ALTER COLUMN ... REWRITE changes the type and also compacts the segments.
    run_script(*db.session, {
        {"ALTER TABLE docs SET SEGMENT_WORKERS = 3", "ok: set segment_workers=3 on docs"},
        {"ALTER TABLE docs SET SEGMENT_WORKERS = 0", "ValueError: segment_workers must be >= 1"},
        {"ALTER TABLE nope SET SEGMENT_WORKERS = 2", "ValueError: unknown table nope (tables: docs)"},
        {"SHOW TABLES", "table|rows\ndocs|6"},
        // Declared types: year compares as an integer, price as a float.
        {"SELECT id FROM docs WHERE year >= '2021.5'", "id\n5"},  // not an int: the float order decides
        {"SELECT id FROM docs WHERE year >= 2021", "id\n1\n2\n5"},
        {"SELECT id FROM docs WHERE price < '7.5' ORDER BY price DESC", "id\n3\n0\n5"},
        {"SELECT id, year FROM docs ORDER BY year DESC LIMIT 3", "id|year\n5|2022\n1|2021\n2|2021"},
        {"SELECT year, SUM(price) FROM docs GROUP BY year HAVING sum_price > 1", "year|sum_price\n2019|7\n2020|5\n2021|10"},
        {"CREATE MATERIALIZED VIEW top AS SELECT id FROM docs SPARSE SEARCH body BM25('cat') WHERE lang = 'de' LIMIT 3",
         "ok: created materialized view top (1 rows)"},
        {"CREATE MATERIALIZED VIEW g AS SELECT id FROM docs GROUP BY lang",
         "ValueError: materialized views support retrieval SELECT only (no GROUP BY)"},
        {"CREATE MATERIALIZED VIEW s AS SELECT id FROM docs",
         "ValueError: SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])"},
        {"SHOW MATERIALIZED VIEWS", "view|rows\ntop|1"},
        {"SELECT id, title FROM top", "id|title\n5|Cats"},
        {"SELECT id FROM top WHERE year > 3000 LIMIT 0", "id"},
        {"SELECT id FROM top ORDER BY lower(title)",
         "ValueError: ORDER BY <function> is not supported on materialized views (cached rows lack source columns)"},
        {"SELECT id FROM top SPARSE SEARCH body BM25('x')",
         "ValueError: SELECT from materialized view reads cached rows; omit SPARSE/VECTOR clauses"},
        {"SELECT COUNT(*) FROM top GROUP BY lang", "ValueError: SELECT from materialized view does not support GROUP BY"},
        {"EXPLAIN SELECT id FROM top LIMIT 0 OFFSET 4", "plan: MaterializedViewScan(view=top cached_rows=1 limit=0 offset=4)"},
        {"DESCRIBE top", "materialized_view: top\nrows: 1\nsource: cached search results"},
        {"DELETE FROM docs WHERE id IN (1, 1, 2)", "ok: deleted 2 rows from docs"},
        {"DELETE FROM docs WHERE id = 1 OR id = 99", "ok: deleted 0 rows from docs"},  // 1 is gone, 99 never was
        {"SELECT id FROM docs", "id\n0\n3\n4\n5"},
        {"SELECT id FROM docs WHERE id IN (2, 3)", "id\n3"},
        {"SELECT COUNT(*) FROM docs", "_all|count\n_all|4"},
        {"SELECT COUNT(*) FROM docs WHERE lang = 'en'", "_all|count\n_all|2"},
        {"DESCRIBE docs",
         "table: docs\nrows: 4\nvector_dim: 3\nsegments: 4\nsegment_workers: 3\n"
         "indexes: bm25, sparse, vectors, diskann, segment_bm25, segment_vectors\n"
         "column_types:\n  title text\n  year int\n  price float\n  v vector(3)"},
        {"SHOW INDEXES FROM docs", "indexes on docs: bm25, sparse, vectors, diskann, segment_bm25, segment_vectors"},
        {"EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('cat')",
         "plan: RetrievalScan(table=docs sparse=true vector=false dense_backend=none distributed=false hyde=false "
         "crag=false graph_expand=false fusion_k=60 segment_scan=bm25_shards segments=4 segment_workers=3 "
         "indexes=[bm25,sparse,vectors,diskann,segment_bm25,segment_vectors] "
         "limit=20 offset=0)"},
        {"EXPLAIN SELECT id FROM docs VECTOR SEARCH embedding ANN('cat')",
         "plan: RetrievalScan(table=docs sparse=false vector=true dense_backend=diskann distributed=false hyde=false "
         "crag=false graph_expand=false fusion_k=60 segment_scan=table_level segments=4 segment_workers=3 "
         "indexes=[bm25,sparse,vectors,diskann,segment_bm25,segment_vectors] "
         "limit=20 offset=0)"},
        {"ALTER TABLE docs ALTER COLUMN Lang TYPE text", "ok: set column lang type text on docs"},
        {"ALTER TABLE docs ALTER COLUMN price TYPE int REWRITE",
         "ok: set column price type int on docs; compacted 1 -> 1 segments"},
        {"COMPACT TABLE docs", "ok: compacted docs merges=0 segments 1 -> 1"},
        {"COMPACT TABLE docs FULL", "ok: compacted docs merges=0 segments 1 -> 1"},
        {"SELECT id, price FROM docs WHERE price > 4", "id|price\n0|5\n3|7"},
    });
  }
  {
    // The reopen shows the deletes, the price type change, the lang column declared by ALTER and
    // the view's cached rows were all stored.
    OpenDatabase db(root);
    // Ids 1 and 2 were deleted before the reopen, so only 5 remains at year 2021 or later.
    run_script(*db.session, {
        {"SELECT id FROM docs", "id\n0\n3\n4\n5"},
        {"SELECT id FROM docs WHERE year >= 2021", "id\n5"},
        {"SHOW CREATE TABLE docs", "CREATE TABLE docs (title text, year int, price int, v vector(3), lang text) USING HYBRID"},
        {"SELECT id, title FROM top", "id|title\n5|Cats"},
        {"REFRESH MATERIALIZED VIEW top", "ok: refreshed materialized view top (1 rows)"},  // with its WHERE
        {"SELECT id, title FROM top", "id|title\n5|Cats"},
        {"CREATE MATERIALIZED VIEW top AS SELECT id FROM docs SPARSE SEARCH body BM25('cat') LIMIT 3",
         "ok: created materialized view top (3 rows)"},
    });
    // The cache keeps the search order; ORDER BY score ASC reverses it, then pages.
    const SqlOutcome cached = execute_sql(*db.session, "SELECT id, score FROM top");
    // The cache keeps ids in descending score order. ASC reverses it to ids[2], ids[1], ids[0];
    // OFFSET 1 drops ids[2] and LIMIT 2 keeps ids[1] then ids[0].
    const SqlOutcome ascending = execute_sql(*db.session, "SELECT id FROM top ORDER BY score ASC LIMIT 2 OFFSET 1");
    ASSERT_EQ(cached.kind(), SqlOutcome::Kind::Search);
    ASSERT_EQ(ascending.kind(), SqlOutcome::Kind::Search);
    const std::vector<float>& scores = cached.search()->scores;
    ASSERT_EQ(scores.size(), 3u);
    // The scores must be strictly decreasing, so the reversed order is fixed and ascending can be
    // checked against cached ids.
    ASSERT_TRUE(scores[0] > scores[1] && scores[1] > scores[2]);
    EXPECT_EQ(ascending.search()->ids, (std::vector<core::DocId>{cached.search()->ids[1], cached.search()->ids[0]}));
    // After the view is dropped, REFRESH reports the file system's message under the ValueError
    // prefix.
    run_script(*db.session, {
        {"DROP MATERIALIZED VIEW Nope", "ValueError: materialized view nope does not exist"},
        {"DROP MATERIALIZED VIEW top", "ok: dropped materialized view top"},
        {"REFRESH MATERIALIZED VIEW top", "ValueError: No such file or directory (os error 2)"},
        {"SHOW MATERIALIZED VIEWS", "view|rows"},
        {"DROP TABLE docs", "ok: dropped table docs"},
        {"SHOW TABLES", "table|rows"},
    });
  }
}

// DELETE and UPDATE take any WHERE; UPDATE and ADD COLUMN check types first and change nothing on an error;
// what they did is there after a reopen.
TEST(DispatchTest, WritesByPredicateAndAddedColumns) {
  TestDir dir;
  const std::string root = dir.path() + "/db";
  {
    OpenDatabase db(root);
    // year is declared int, so its values compare as numbers and UPDATE checks new values against
    // that type.
    run_script(*db.session, {{"CREATE TABLE docs (title text, year int) USING hybrid", "ok: created table docs"}});
    ASSERT_TRUE(db.engine->add_documents("docs", testing::fixture_docs()).is_ok());
    // Each updated row is written anew with the next id. The Dog update turns 5 into 6, the rating
    // update on 1 and 2 gives 7 and 8, id 4 becomes 9, and setting rating to NULL on 9 gives 10. A
    // value that does not fit its column's type aborts the whole UPDATE, so no row changes.
    run_script(*db.session, {
        // Rows without a year are not < 2021 (nor anything else).
        {"DELETE FROM docs WHERE year < 2021", "ok: deleted 2 rows from docs"},
        {"SELECT id FROM docs", "id\n1\n2\n4\n5"},
        {"DELETE FROM docs WHERE yeer < 2021",
         "ValueError: unknown field yeer in WHERE (did you mean 'year'?) (no document of docs has it and the table "
         "does not declare it)"},
        {"UPDATE docs SET year = 'soon' WHERE id = 1",
         "ValueError: value 'soon' does not fit column year of type int; nothing was updated"},
        {"UPDATE docs SET text = 'x'",
         "ValueError: update changes metadata fields only; 'text' is not one (text, id, embedding, vector and "
         "sparse are not)"},
        {"UPDATE docs SET titel = 'x'",
         "ValueError: unknown field titel in SET (did you mean 'title'?) (no document of docs has it and the table "
         "does not declare it)"},
        {"SELECT id, year FROM docs", "id|year\n1|2021\n2|2021\n4|\n5|2022"},
        // An updated row is written anew: it gets the next id, the old one is gone.
        {"UPDATE docs SET title = 'Dog', year = 2023 WHERE lang = 'de' AND year > 2021", "ok: updated 1 rows in docs"},
        {"UPDATE docs SET title = 'none' WHERE id > 100", "ok: updated 0 rows in docs"},
        {"SELECT id, title, year FROM docs WHERE lang = 'de'", "id|title|year\n2|Hund|2021\n6|Dog|2023"},
        {"ALTER TABLE docs ADD COLUMN rating float", "ok: added column rating float to docs"},
        {"ALTER TABLE docs ADD rating int", "ValueError: table docs already has a column rating"},
        {"ALTER TABLE docs ADD COLUMN text text", "ValueError: table docs already has a column text"},
        {"ALTER TABLE docs ADD COLUMN lang text",
         "ValueError: documents of docs already hold a field lang; ALTER TABLE docs ALTER COLUMN lang TYPE text "
         "declares its type"},
        {"ALTER TABLE docs ADD COLUMN cover blob",
         "ValueError: unknown column type blob (text, int, float, bool, date, timestamp, json, uuid or vector(N))"},
        {"ALTER TABLE nope ADD COLUMN x int", "ValueError: unknown table nope (tables: docs)"},
        // Stored rows read the new column as NULL; it can be set and compared under its type.
        {"SELECT id FROM docs WHERE rating > 0", "id"},
        {"UPDATE docs SET rating = 'high'", "ValueError: value 'high' does not fit column rating of type float; "
                                              "nothing was updated"},
        {"UPDATE docs SET rating = 10.5 WHERE id IN (1, 2)", "ok: updated 2 rows in docs"},
        {"UPDATE docs SET rating = 9 WHERE id = 4", "ok: updated 1 rows in docs"},
        {"SELECT id, rating FROM docs WHERE rating > '9.5'", "id|rating\n7|10.5\n8|10.5"},
        {"SELECT COUNT(*) FROM docs WHERE rating >= 9", "_all|count\n_all|3"},
        {"UPDATE docs SET rating = NULL WHERE id = 9", "ok: updated 1 rows in docs"},
        {"SELECT COUNT(*) FROM docs WHERE rating >= 9", "_all|count\n_all|2"},
    });
  }
  {
    // After the reopen, rating stays declared after the original columns. A DELETE without WHERE
    // removes all four remaining rows, and COUNT then reports 0.
    OpenDatabase db(root);
    run_script(*db.session, {
        {"SHOW CREATE TABLE docs", "CREATE TABLE docs (title text, year int, rating float) USING HYBRID"},
        {"SELECT id, title, rating FROM docs", "id|title|rating\n6|Dog|\n7|dogs|10.5\n8|Hund|10.5\n10|chat|"},
        {"DELETE FROM docs", "ok: deleted 4 rows from docs"},
        {"SELECT COUNT(*) FROM docs", "_all|count\n_all|0"},
    });
  }
}

}  // namespace
}  // namespace quelmar::exec
