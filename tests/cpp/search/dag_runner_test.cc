// The engine facade and the tiered pipeline over an in-memory database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "quelmar/search/dag_runner.h"

namespace quelmar::search {
namespace {

// Metadata defaults to empty and the embedding to absent, so most documents here carry text only.
core::IngestDoc doc(std::string text, core::Metadata meta = {}, std::optional<std::vector<float>> emb = std::nullopt) {
  core::IngestDoc d;
  d.text = std::move(text);
  d.metadata = std::move(meta);
  d.embedding = std::move(emb);
  return d;
}

// Each test gets a fresh engine with no database path, holding five documents that take ids 0 to 4
// in insertion order, as the id checks below rely on.
class DagRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<core::IngestDoc> docs = {
        doc("rust systems programming language", {{"lang", "en"}, {"ts", "2024-01-01"}}),
        doc("python scripting language for data", {{"lang", "en"}}),
        doc("le langage rust est rapide", {{"lang", "fr"}}),
        doc("databases store data on disk", {{"lang", "en"}}),
        doc("cooking pasta with tomatoes", {}),
    };
    ASSERT_EQ(*engine.add_documents("docs", std::move(docs)), 5u);
  }
  DagRunner engine;
};

TEST_F(DagRunnerTest, TablesDocumentsAndDiskOnlyOperations) {
  // An empty batch is accepted and writes nothing.
  EXPECT_EQ(*engine.add_documents("docs", {}), 0u);
  EXPECT_EQ(*engine.table_row_count("docs"), 5u);
  EXPECT_EQ(*engine.table_row_count("missing"), 0u);
  // The sixth document takes the next id, 5.
  EXPECT_EQ(*engine.add_documents("docs", {doc("another")}), 1u);
  // Id 99 does not exist and is left out, so two of the three requested ids come back, the first
  // being id 5, the first requested.
  auto fetched = engine.fetch_documents("docs", {5, 99, 0});
  ASSERT_TRUE(fetched.is_ok());
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].first, 5u);
  EXPECT_EQ((*fetched)[0].second->text, "another");

  // An empty delete succeeds without a disk, but a real delete and a segment_workers change both
  // need an on-disk database.
  EXPECT_EQ(*engine.delete_by_ids("docs", {}), 0u);
  EXPECT_EQ(engine.delete_by_ids("docs", {1}).message(), "DELETE requires a local on-disk database");
  EXPECT_EQ(engine.set_segment_workers("docs", 2).message(), "segment_workers requires a local on-disk database");
  EXPECT_TRUE(engine.list_tables()->empty());
  // The in-memory table reports a parallelism of 4.
  EXPECT_EQ(engine.segment_parallelism("docs"), 4u);

  EXPECT_TRUE(engine.create_index("docs", "vector").is_ok());
  // The unknown index type is upper-cased in the message.
  EXPECT_EQ(engine.create_index("docs", "ivf").message(), "unsupported index type IVF");
  EXPECT_EQ(engine.create_index("nothing", "bm25").message(), "table nothing not found or has no documents");

  ASSERT_TRUE(engine.drop_table("docs").is_ok());
  // After the drop, the table counts as zero rows, as an unknown table does.
  EXPECT_EQ(*engine.table_row_count("docs"), 0u);
}

TEST_F(DagRunnerTest, BulkModeBlocksQueries) {
  engine.begin_bulk_ingest("docs");
  EXPECT_TRUE(engine.bulk_ingest_active("docs"));
  TableSearchOptions o;
  o.table = "docs";
  o.query = "rust";
  // Once bulk ingest begins, searches on the table are refused with this message.
  EXPECT_EQ(run_table_search(engine, o).message(), "bulk ingest in progress for table docs");
}

TEST_F(DagRunnerTest, Bm25SearchPagesExplainsAndHighlights) {
  TableSearchOptions o;
  o.table = "docs";
  o.query = "rust language";
  o.top_k = 2;
  o.explain = true;
  o.highlight = true;
  o.facets = {"lang"};
  auto out = run_table_search(engine, o);
  ASSERT_TRUE(out.is_ok()) << out.message();
  ASSERT_EQ(out->page.size(), 2u);
  EXPECT_EQ(out->page.ids[0], 0u);  // both terms
  ASSERT_EQ(out->snippets.size(), 2u);
  EXPECT_EQ(out->snippets[0], "<em>rust</em> systems programming <em>language</em>");
  ASSERT_TRUE(out->explain.has_value());
  // rfind from position 0 matches only at the start, so the explain text must begin with this
  // prefix.
  EXPECT_EQ(out->explain->rfind("table=docs strategy=default dense_backend=none sparse_backend=bm25 sparse=true "
                                "dense=false graph_expand=false depth=2 ",
                                0),
            0u)
      << *out->explain;
  ASSERT_TRUE(out->provenance.has_value());
  EXPECT_EQ(out->provenance->final_ids, out->page.ids);
  EXPECT_FALSE(out->provenance->tier1.bm25_candidates.empty());
  ASSERT_EQ(out->facets.size(), 1u);
  EXPECT_EQ(out->facets[0].values[0].value, "en");

  // A query matching nothing gives an empty page and no provenance, and with explain off there is
  // no explain text.
  TableSearchOptions none = o;
  none.query = "zzzz";
  none.explain = false;
  auto empty = run_table_search(engine, none);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->page.empty());
  EXPECT_FALSE(empty->provenance.has_value());
  EXPECT_FALSE(empty->explain.has_value());
}

TEST_F(DagRunnerTest, BoostsReorderAndDenseNeedsVectors) {
  TableSearchOptions o;
  o.table = "docs";
  o.query = "language";
  // A boost on the ts field with weight 10 lifts document 0, though "language" also matches
  // documents 1 and 2.
  o.boosts = {{"ts", 10.0f}};
  auto out = run_table_search(engine, o);
  ASSERT_TRUE(out.is_ok());
  ASSERT_FALSE(out->page.empty());
  EXPECT_EQ(out->page.ids[0], 0u);  // the only document with a ts field

  TableSearchOptions d;
  d.table = "docs";
  d.query = "rust";
  // The "dense" strategy is asked for but no query_vector is set.
  d.strategy = "dense";
  auto dense = run_table_search(engine, d);
  ASSERT_TRUE(dense.is_ok());
  // Without a query vector the text decides, whatever the strategy.
  std::vector<core::DocId> ids = dense->page.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<core::DocId>{0, 2}));  // the two documents holding "rust"
}

TEST(DagRunnerVectorTest, ProxyVectorsReachTheDenseTier) {
  DagRunner engine;
  std::vector<core::IngestDoc> docs;
  // Each vector is one-hot in eight dimensions at position i % 8, so only ids 2, 10, 18, 26 and 34
  // match the query vector, and the top three must come from them.
  for (int i = 0; i < 40; ++i) {
    std::vector<float> e(8, 0.0f);
    e[static_cast<size_t>(i % 8)] = 1.0f;
    docs.push_back(doc("doc " + std::to_string(i), {}, e));
  }
  ASSERT_EQ(*engine.add_documents("v", std::move(docs)), 40u);
  TableSearchOptions o;
  o.table = "v";
  o.query = "anything";
  o.strategy = "vector";
  o.query_vector = std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0};
  o.top_k = 3;
  auto out = run_table_search(engine, o);
  ASSERT_TRUE(out.is_ok());
  ASSERT_EQ(out->page.size(), 3u);
  for (auto id : out->page.ids) EXPECT_EQ(id % 8, 2u);
}

}  // namespace
}  // namespace quelmar::search
