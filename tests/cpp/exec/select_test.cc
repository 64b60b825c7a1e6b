/*
 * Tests run_select and its helpers against a DagRunner holding two in-memory tables: "docs", built
 * from fixture_docs, and "plain", with two text-only documents. Each query is parsed by
 * parse_select and routed to a table scan, an aggregate or a retrieval, and the result is rendered
 * to a string for comparison. Further tests cover batch building, tier budgets, EXPLAIN plans,
 * WITH expansion and how DELETE chooses rows.
 */
#include "quelmar/exec/select.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "exec_engine_fixture.h"

namespace quelmar::exec {
namespace {

using testing::parse_select;
using testing::parse_where;
using testing::render;

class SelectTest : public ::testing::Test {
 protected:
  // ASSERT stops the test if loading fails. The expectations below rely on docs taking ids 0 to 5
  // in insert order.
  void SetUp() override {
    ASSERT_TRUE(engine_.add_documents("docs", testing::fixture_docs()).is_ok());
    ASSERT_TRUE(engine_.add_documents("plain", testing::plain_docs({"alpha beta", "beta gamma"})).is_ok());
  }

  util::Result<SqlSelectResult> select(const std::string& sql) { return run_select(engine_, parse_select(sql)); }

  // Fails the test and returns an empty result for an error, or for an analytics result, which has
  // no rows.
  SqlSearchResult rows(const std::string& sql) {
    auto r = select(sql);
    EXPECT_TRUE(r.is_ok()) << sql << ": " << (r.is_ok() ? "" : r.message());
    if (!r.is_ok() || !std::holds_alternative<SqlSearchResult>(*r)) {
      ADD_FAILURE() << sql << " gave no rows";
      return {};
    }
    return std::get<SqlSearchResult>(*r);
  }

  std::vector<core::DocId> ids(const std::string& sql) { return rows(sql).ids; }

  // Returns the error message, or "(no error)" so that an unexpected success shows up in the
  // comparison.
  std::string error(const std::string& sql) {
    auto r = select(sql);
    return r.is_ok() ? "(no error)" : r.message();
  }

  search::DagRunner engine_;
};

using Ids = std::vector<core::DocId>;

// A plain scan has score 0 on every row and empty run stats. "*" expands to id, score and text.
TEST_F(SelectTest, TableScanRowsOrderAndPaging) {
  const SqlSearchResult all = rows("SELECT * FROM docs LIMIT 3");
  EXPECT_EQ(render(all), "id|score|text\n0|0|the cat sat on the mat\n1|0|dogs bark loudly\n2|0|der hund bellt");
  EXPECT_EQ(all.stats, search::RunStats{});

  // Title order is bytewise, so uppercase comes before lowercase, and ties keep id order even
  // under DESC ("Cats" is 0 then 5 both ways). DISTINCT keeps the first row for each value, so
  // lang gives 0 (en), 2 (de) and 4 (fr). IN with a repeated id returns that row once, in scan
  // order.
  const struct {
    const char* sql;
    Ids want;
  } cases[] = {
      {"SELECT id FROM docs", {0, 1, 2, 3, 4, 5}},
      {"SELECT id FROM docs LIMIT 0", {}},
      {"SELECT id FROM docs LIMIT 2 OFFSET 3", {3, 4}},
      {"SELECT id FROM docs OFFSET 9", {}},
      {"SELECT id FROM docs WHERE id IN (3, 1, 3)", {1, 3}},
      {"SELECT id FROM docs WHERE id = 4 OR id = 99", {4}},
      {"SELECT id FROM docs WHERE lang = 'en' AND price > 6", {1, 3}},
      {"SELECT id FROM docs WHERE lower(title) = 'cats'", {0, 5}},
      {"SELECT id FROM docs ORDER BY score", {0, 1, 2, 3, 4, 5}},
      {"SELECT id FROM docs ORDER BY title", {0, 5, 2, 4, 1, 3}},
      {"SELECT id FROM docs ORDER BY title DESC", {3, 1, 4, 2, 0, 5}},
      {"SELECT id FROM docs ORDER BY lower(title) DESC", {2, 3, 1, 4, 0, 5}},
      {"SELECT id FROM docs ORDER BY length(title)", {0, 1, 2, 4, 5, 3}},
      {"SELECT id FROM docs ORDER BY id DESC LIMIT 3", {5, 4, 3}},
      {"SELECT id FROM docs ORDER BY text", {3, 5, 2, 1, 4, 0}},
      {"SELECT DISTINCT lang FROM docs", {0, 2, 4}},
      {"SELECT DISTINCT lang, year FROM docs", {0, 1, 2, 3, 4, 5}},
      {"SELECT DISTINCT upper(title) FROM docs", {0, 1, 2, 3, 4}},
      {"SELECT DISTINCT score FROM docs", {0}},
      {"SELECT DISTINCT * FROM docs", {0, 1, 2, 3, 4, 5}},
  };
  // For example, ORDER BY length(title) puts the five four-letter titles in id order and "friends"
  // (id 3) last.
  for (const auto& c : cases) EXPECT_EQ(ids(c.sql), c.want) << c.sql;
}

// A repeated column appears once, and AS renames a column. Function headers print their arguments
// without spaces or quotes. Doc 4 has no year, so concat gives "fr-" and the year cell is empty.
// nullif turns "fr" into null, which renders as an empty row.
TEST_F(SelectTest, ProjectionNamesFunctionsAndDuplicates) {
  EXPECT_EQ(render(rows("SELECT title, title, id AS n, score AS s FROM docs WHERE id = 4")),
            "title|n|s\nchat|4|0");
  EXPECT_EQ(render(rows("SELECT upper(title) AS t, concat(lang, '-', year), text FROM docs WHERE id = 4")),
            "t|concat(lang,-,year)|text\nCHAT|fr-|le chat dort");
  EXPECT_EQ(render(rows("SELECT nullif(lang, 'fr') FROM docs WHERE id = 4")), "nullif(lang,fr)\n");
  // A column no document has is a typo, not a column of empty values; one that only some documents have
  // is a column.
  EXPECT_EQ(error("SELECT id, missing FROM docs WHERE id = 4"),
            "binding error at position 12: unknown column missing (no document of docs has it and the table does "
            "not declare it)");
  EXPECT_EQ(render(rows("SELECT id, year FROM docs WHERE id = 4")), "id|year\n4|");
  EXPECT_EQ(render(rows("SELECT id, * FROM docs WHERE id = 1")), "id|score|text\n1|0|dogs bark loudly");
  // An empty projection still returns the matching ids, but no columns.
  const SqlSearchResult bare = rows("SELECT FROM docs WHERE id = 1");
  EXPECT_EQ(bare.ids, (Ids{1}));
  EXPECT_TRUE(bare.columns.empty());
}

// AVG skips values that are not numbers. For de it averages only 1, because "x" is skipped. For en
// it gives (5+10+7)/3, which is 7.33333. fr has no price and shows 0. Without GROUP BY the single
// group is named _all.
TEST_F(SelectTest, AnalyticsRouting) {
  auto count = select("SELECT COUNT(*) FROM docs");
  ASSERT_TRUE(count.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*count)), "_all|count\n_all|6");
  auto grouped = select("SELECT lang, COUNT(*) AS n, AVG(price) FROM docs GROUP BY lang");
  ASSERT_TRUE(grouped.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*grouped)), "lang|n|avg_price\nde|2|1\nen|3|7.33333\nfr|1|0");
  auto none = select("SELECT COUNT(*) FROM docs WHERE lang = 'xx'");
  ASSERT_TRUE(none.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*none)), "_all|count\n_all|0");
  // WHERE sees the id; without LIMIT every group is returned.
  auto below = select("SELECT COUNT(*) FROM docs WHERE id < 4");
  ASSERT_TRUE(below.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*below)), "_all|count\n_all|4");
  // Only the returned page of the retrieval counts.
  auto retrieved = select("SELECT lang, COUNT(*) FROM docs SPARSE SEARCH body BM25('cat') GROUP BY lang");
  ASSERT_TRUE(retrieved.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*retrieved)), "lang|count\nde|1\nen|2");
  auto first = select("SELECT COUNT(*) FROM docs SPARSE SEARCH body BM25('cat') LIMIT 1");
  ASSERT_TRUE(first.is_ok());
  EXPECT_EQ(render(std::get<AnalyticsResult>(*first)), "_all|count\n_all|1");

  // SUM without GROUP BY is refused, and GROUP BY without an aggregate is refused.
  EXPECT_EQ(error("SELECT SUM(price) FROM docs"), "analytics SELECT without GROUP BY supports only COUNT(*)");
  EXPECT_EQ(error("SELECT lang FROM docs GROUP BY lang"), "analytics SELECT requires at least one aggregate expression");
}

// BM25 'cat' hits docs 0, 3 and 5, but not doc 4, whose text has "chat". Scores come back in
// non-increasing order, and a retrieval records tier-1 work in its stats.
TEST_F(SelectTest, RetrievalFilterOrderFacetsAndSnippets) {
  const SqlSearchResult cat = rows("SELECT id, score FROM docs SPARSE SEARCH body BM25('cat')");
  Ids sorted = cat.ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Ids{0, 3, 5}));
  EXPECT_TRUE(std::is_sorted(cat.scores.rbegin(), cat.scores.rend()));
  EXPECT_GT(cat.stats.tier1, 0u);

  Ids en = ids("SELECT id FROM docs SPARSE SEARCH body BM25('cat') WHERE lang = 'en'");
  std::sort(en.begin(), en.end());
  EXPECT_EQ(en, (Ids{0, 3}));
  // ORDER BY re-sorts the hits by year: 2019 (doc 3), 2020 (doc 0), 2022 (doc 5).
  EXPECT_EQ(ids("SELECT id FROM docs SPARSE SEARCH body BM25('cat') ORDER BY year"), (Ids{3, 0, 5}));
  EXPECT_EQ(ids("SELECT id FROM docs SPARSE SEARCH body BM25('cat') ORDER BY year DESC LIMIT 1"), (Ids{5}));
  EXPECT_EQ(ids("SELECT DISTINCT lang FROM docs SPARSE SEARCH body BM25('cat') ORDER BY year").size(), 2u);

  // Facets count all three hits even though LIMIT returns one: en 2 and de 1.
  const SqlSearchResult faceted = rows("SELECT id FROM docs SPARSE SEARCH body BM25('cat') FACETS(lang, id) LIMIT 1");
  EXPECT_EQ(faceted.ids.size(), 1u);
  ASSERT_EQ(faceted.facets.size(), 2u);
  EXPECT_EQ(faceted.facets[0].column, "lang");
  EXPECT_EQ(faceted.facets[0].values, (std::vector<search::FacetValue>{{"en", 2}, {"de", 1}}));
  EXPECT_EQ(faceted.facets[1].values.size(), 3u);

  // The snippet column that was asked for renders empty, and HIGHLIGHT appends its own filled
  // snippet column.
  const SqlSearchResult lit = rows("SELECT id, snippet FROM docs SPARSE SEARCH body BM25('mat') HIGHLIGHT");
  EXPECT_EQ(render(lit), "id|snippet|snippet\n0||the cat sat on the <em>mat</em>");
  // HIGHLIGHT(16) cuts the text to a shorter window around the match and marks the cut with an
  // ellipsis.
  EXPECT_EQ(render(rows("SELECT id FROM docs SPARSE SEARCH body BM25('mat') HIGHLIGHT(16)")),
            "id|snippet\n0|…on the <em>mat</em>");

  // A boost re-ranks: every document with a price doubles, fr has none.
  const SqlSearchResult boosted = rows("SELECT id, score FROM docs VECTOR SEARCH embedding ANN([0, 0, 1]) BOOST(price, 100)");
  ASSERT_FALSE(boosted.ids.empty());
  // Without the boost, doc 4 is nearest to [0, 0, 1].
  EXPECT_NE(boosted.ids.front(), 4u);

  EXPECT_EQ(ids("SELECT id FROM docs VECTOR SEARCH embedding ANN([0, 0, 1]) LIMIT 1"), (Ids{4}));
  // A quoted, comma-separated vector is parsed as numbers. On a table without embeddings a text
  // query is refused, while a sparse search with no match returns empty ids, not an error.
  EXPECT_EQ(ids("SELECT id FROM docs VECTOR SEARCH embedding ANN('0,1,0') LIMIT 1"), (Ids{1}));
  EXPECT_EQ(error("SELECT * FROM plain VECTOR SEARCH embedding ANN('cats')"),
            "VECTOR SEARCH requires a table with embeddings");
  EXPECT_EQ(rows("SELECT id FROM plain SPARSE SEARCH body BM25('nothing')").ids, Ids{});
}

// The third langs row has no code, so only en and fr have a partner, and rows whose lang is de
// drop out.
TEST_F(SelectTest, JoinKeepsRowsWithAPartner) {
  std::vector<core::IngestDoc> langs = testing::plain_docs({"english", "french", "none"});
  langs[0].metadata = {{"code", "en"}};
  langs[1].metadata = {{"code", "fr"}};
  ASSERT_TRUE(engine_.add_documents("langs", std::move(langs)).is_ok());
  EXPECT_EQ(ids("SELECT id FROM docs JOIN langs ON docs.lang = langs.code"), (Ids{0, 1, 3, 4}));
  EXPECT_EQ(ids("SELECT id FROM docs JOIN langs ON docs.title = langs.code"), Ids{});
  // The error lists every table that exists.
  EXPECT_EQ(error("SELECT id FROM docs JOIN nowhere ON docs.lang = nowhere.code"),
            "unknown table nowhere (tables: docs, langs, plain)");
  Ids found = ids("SELECT id FROM docs JOIN langs ON docs.lang = langs.code SPARSE SEARCH body BM25('cat')");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Ids{0, 3}));
}

// Once bulk ingest begins on a table, the scan, analytics and retrieval routes all refuse it.
TEST_F(SelectTest, TableInBulkIngestIsNotQueryable) {
  engine_.begin_bulk_ingest("docs");
  for (const char* sql : {"SELECT id FROM docs", "SELECT COUNT(*) FROM docs",
                          "SELECT id FROM docs SPARSE SEARCH body BM25('cat')"})
    EXPECT_EQ(error(sql), "bulk ingest in progress for table docs") << sql;
}

// Setting only b keeps the default k1 of 1.2. FUSION K = 0 is raised to 1, GRAPH EXPAND 0 still
// gives depth 1, and HYDE sets expand.
TEST_F(SelectTest, BatchAndBudgets) {
  auto batch = build_search_batch(engine_, parse_select("SELECT id FROM docs SPARSE SEARCH body BM25('x', b=0.5) "
                                                        "FUSION K = 0 GRAPH EXPAND 0 HYDE CRAG"));
  ASSERT_TRUE(batch.is_ok());
  EXPECT_TRUE(batch->custom_bm25);
  EXPECT_FLOAT_EQ(batch->k1, 1.2f);
  EXPECT_FLOAT_EQ(batch->b, 0.5f);
  EXPECT_EQ(batch->query, "x");
  EXPECT_TRUE(batch->sparse);
  EXPECT_FALSE(batch->dense);
  EXPECT_EQ(batch->rrf_k, 1u);
  EXPECT_EQ(batch->depth, 1u);
  EXPECT_TRUE(batch->expand && batch->crag && batch->graph_expand);
  EXPECT_EQ(batch->sparse_backend, "bm25");

  auto plain = build_search_batch(engine_, parse_select("SELECT id FROM docs SPARSE SEARCH body SPLADE('x')"));
  ASSERT_TRUE(plain.is_ok());
  EXPECT_FALSE(plain->custom_bm25);
  EXPECT_EQ(plain->sparse_backend, "splade");
  EXPECT_EQ(plain->depth, 0u);

  // A text ANN query on a table with embeddings keeps the text and still gets a query vector with
  // the table's 3 dimensions.
  auto proxy = build_search_batch(engine_, parse_select("SELECT id FROM docs VECTOR SEARCH embedding ANN('cats')"));
  ASSERT_TRUE(proxy.is_ok());
  EXPECT_EQ(proxy->query, "cats");
  ASSERT_TRUE(proxy->query_vector.has_value());
  EXPECT_EQ(proxy->query_vector->size(), 3u);
  EXPECT_FALSE(proxy->sparse);

  EXPECT_EQ(build_search_batch(engine_, parse_select("SELECT id FROM docs SPARSE SEARCH body BM25('')")).message(),
            "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");

  // For LIMIT 10 OFFSET 5 the page is 15 rows, and the tiers are 50, 5 and 1 times that: 750, 75
  // and 15. LIMIT 0 gives 50, 5 and 1, as if the page were one row. The largest limit plus offset
  // still gives 4294967295 in every tier instead of wrapping around.
  const struct {
    const char* sql;
    core::TierBudgets want;
  } cases[] = {
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 10 OFFSET 5", {750, 75, 15}},
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 10 OFFSET 5 BOOST(a, 2)", {1000, 300, 300}},
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 0", {50, 5, 1}},
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 300", {1000, 300, 300}},
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 100 ORDER BY score", {1000, 1000, 1000}},
      {"SELECT id FROM d SPARSE SEARCH body BM25('x') LIMIT 4294967295 OFFSET 4294967295", {4294967295u, 4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) EXPECT_EQ(retrieval_budgets(parse_select(c.sql)), c.want) << c.sql;
}

// Each plan names its route. A WHERE on id = 3 alone is shown as an id_lookup. where=false means
// no WHERE clause was given. A retrieval without LIMIT shows limit=20, and one without FUSION K
// shows fusion_k=60.
TEST_F(SelectTest, ExplainForms) {
  const struct {
    const char* sql;
    const char* plan;
  } cases[] = {
      {"EXPLAIN SELECT COUNT(*) FROM docs", "TrivialCountScan(table=docs rows=6)"},
      {"EXPLAIN SELECT lang, COUNT(*) FROM docs GROUP BY lang, year LIMIT 0",
       "AggregateScan(table=docs group_by=[lang,year] limit=0 offset=0)"},
      {"EXPLAIN SELECT COUNT(*) FROM docs WHERE lang = 'en'",
       "AggregateScan(table=docs group_by=[] limit=all offset=0)"},
      {"EXPLAIN SELECT id FROM docs HAVING n > 1", "TrivialCountScan(table=docs rows=6)"},
      {"EXPLAIN SELECT * FROM docs WHERE id = 3 ORDER BY lower(substr(title, 1, '\"')) DESC LIMIT 0",
       "TableScan(table=docs mode=id_lookup where=true order_by=lower(substr(title,1,\"))_desc distinct=false limit=0 "
       "offset=0)"},
      {"EXPLAIN SELECT DISTINCT id FROM docs WHERE lang = 'en' ORDER BY year OFFSET 2",
       "TableScan(table=docs mode=full where=true order_by=year_asc distinct=true limit=all offset=2)"},
      {"SELECT id FROM docs EXPLAIN", "TableScan(table=docs mode=full where=false order_by=none distinct=false "
                                      "limit=all offset=0)"},
      {"EXPLAIN SELECT id FROM docs JOIN plain ON docs.a = plain.b SPARSE SEARCH body BM25('cat') ORDER BY year DESC "
       "FACETS(lang, year) LIMIT 5 OFFSET 2",
       "RetrievalScan(table=docs sparse=true vector=false dense_backend=none distributed=false hyde=false crag=false "
       "graph_expand=false fusion_k=60 segment_scan=n/a segments=0 segment_workers=1 indexes=[] limit=5 offset=2 "
       "join plain on a=b order_by=year_desc facets=[lang,year] filter=in_retrieval)"},
      {"EXPLAIN SELECT id FROM docs VECTOR SEARCH embedding ANN('x') DISTRIBUTED HYDE CRAG GRAPH EXPAND 2 FUSION K = 7",
       "RetrievalScan(table=docs sparse=false vector=true dense_backend=hnsw distributed=true hyde=true crag=true "
       "graph_expand=true fusion_k=7 segment_scan=n/a segments=0 segment_workers=1 indexes=[] limit=20 offset=0)"},
  };
  for (const auto& c : cases) {
    const SqlSearchResult r = rows(c.sql);
    EXPECT_EQ(r.plan, std::optional<std::string>(c.plan)) << c.sql;
    // The plan is also the answer's one text column, a row per line.
    EXPECT_EQ(render(r), std::string("plan\n") + c.plan) << c.sql;
    // An EXPLAIN runs nothing, so it returns no ids.
    EXPECT_TRUE(r.ids.empty());
  }
  EXPECT_EQ(error("STREAM EXPLAIN SELECT id FROM docs"), "EXPLAIN does not support STREAM");
}

TEST_F(SelectTest, CommonTableExpressions) {
  Ids en = ids("WITH a AS (SELECT * FROM docs SPARSE SEARCH body BM25('cat') LIMIT 1) SELECT id FROM a WHERE lang = 'en'");
  std::sort(en.begin(), en.end());
  // Without the CTE's limit, both docs 0 and 3 would pass the outer filter.
  EXPECT_EQ(en, (Ids{3}));  // the CTE's LIMIT holds where the outer select has none
  EXPECT_EQ(error("WITH a AS (SELECT * FROM docs) SELECT * FROM b"),
            "WITH currently supports selecting from a defined CTE table name only");

  // Nested WITH is built by hand: the grammar only starts a CTE body at SELECT.
  sql::SelectStmt inner = parse_select("SELECT * FROM docs SPARSE SEARCH body BM25('cat') GRAPH EXPAND 3 FUSION K = 9");
  sql::SelectStmt middle = parse_select("SELECT * FROM c VECTOR SEARCH embedding ANN([1, 0, 0]) CRAG");
  // Expansion merges each level into one select on docs. The outer level supplies the sparse
  // query, DISTINCT and LIMIT 2. The middle level supplies the vector and CRAG. The inner level
  // supplies GRAPH EXPAND 3 and FUSION K = 9.
  middle.ctes.emplace_back("c", inner);
  sql::SelectStmt outer = parse_select("SELECT DISTINCT id FROM b SPARSE SEARCH body BM25('dog') LIMIT 2");
  outer.ctes.emplace_back("b", middle);
  auto two = expand_cte_select_depth(outer, 2);
  ASSERT_TRUE(two.is_ok()) << two.message();
  EXPECT_EQ(two->table, "docs");
  EXPECT_TRUE(two->ctes.empty());
  EXPECT_EQ(two->sparse_query, std::optional<std::string>("dog"));
  EXPECT_EQ(two->vector_literal, (std::optional<std::vector<float>>{{1, 0, 0}}));
  EXPECT_TRUE(two->crag && two->distinct && two->graph_expand);
  EXPECT_EQ(two->expand_depth, 3u);
  EXPECT_EQ(two->fusion_k, 9u);
  EXPECT_EQ(two->limit, 2u);
  ASSERT_EQ(two->projection.size(), 1u);

  // Wrapping a third level goes past the depth of 2. run_select reports the same error before it
  // touches any table.
  sql::SelectStmt top = parse_select("SELECT * FROM a");
  top.ctes.emplace_back("a", outer);
  EXPECT_EQ(expand_cte_select_depth(top, 2).message(), "nested WITH depth exceeded");
  EXPECT_EQ(run_select(engine_, top).message(), "nested WITH depth exceeded");
}

TEST_F(SelectTest, DeleteSelectsRowsLikeAScanAndIdLookup) {
  // Rows are chosen as a scan's WHERE chooses them; a misspelt field is an error, not zero rows.
  EXPECT_EQ(run_delete(engine_, "docs", parse_where("yeer > 2000")).message(),
            "unknown field yeer in WHERE (did you mean 'year'?) (no document of docs has it and the table does not "
            "declare it)");
  // A WHERE that matches nothing returns 0 before reaching the engine's delete.
  EXPECT_EQ(*run_delete(engine_, "docs", parse_where("year > 3000")), 0u);
  EXPECT_EQ(*run_delete(engine_, "docs", parse_where("id = 99")), 0u);
  // A match reaches the engine's delete, which an in-memory table refuses.
  EXPECT_EQ(run_delete(engine_, "docs", parse_where("id >= 3 AND lang = 'de'")).message(),
            "DELETE requires a local on-disk database");

  // direct_id_lookup keeps order and duplicates. It gives nullopt as soon as any term is not an
  // equality or IN on id with plain numbers, so "!=", another field, a name and a quoted "-1" are
  // all refused.
  EXPECT_EQ(direct_id_lookup(parse_where("id IN (3, 1, 3)")), (std::optional<Ids>{{3, 1, 3}}));
  EXPECT_EQ(direct_id_lookup(parse_where("id = 1 OR id = 1")), (std::optional<Ids>{{1, 1}}));
  EXPECT_EQ(direct_id_lookup(parse_where("id = 1 OR lang = 'x'")), std::nullopt);
  EXPECT_EQ(direct_id_lookup(parse_where("id IN (1, x)")), std::nullopt);
  EXPECT_EQ(direct_id_lookup(parse_where("id != 1")), std::nullopt);
  EXPECT_EQ(direct_id_lookup(parse_where("id = '-1'")), std::nullopt);
}

}  // namespace
}  // namespace quelmar::exec
