/*
 * Tests RetrievalRuntime's first-tier gathering: tier1_lists takes a Batch whose flags, query
 * text, query vector and learned sparse query choose which lists are filled, and a TierBudgets
 * whose first value caps each list. Expected lists come from calling the table's own searches
 * directly (bm25_search, vector_search, sparse_search, segment searches), so the checks are that
 * the runtime picks the right search and passes the right limits and parameters. The fixture fills
 * table "t" with 16 documents in 4 segments with random 4-dimensional embeddings; other tests
 * build their own store.
 */
#include "quelmar/index/retrieval_runtime.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quelmar/sparse/bm25_search.h"
#include "storage/scoped_env.h"

namespace quelmar::index {
namespace {

using core::Batch;
using core::CandidateSet;
using core::IngestDoc;
using core::TierBudgets;

// 16 documents: the even ones mention "apple" (8 BM25 hits), the odd ones lang=en, ids divisible by 5
// carry a "tag" field; every document has a 4-dimensional embedding.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed keeps the embeddings, and so the dense rankings, the same on every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<IngestDoc> docs;
    for (int i = 0; i < 16; ++i) {
      IngestDoc d;
      // Each even text gets i extra x's, so the "apple" documents differ in length and score
      // differently.
      d.text = i % 2 == 0 ? "apple pie number " + std::string(static_cast<size_t>(i), 'x') : "banana bread";
      if (i % 2 == 1) d.metadata["lang"] = "en";
      if (i % 5 == 0) d.metadata["tag"] = "t";
      d.embedding = std::vector<float>{u(rng), u(rng), u(rng), u(rng)};
      docs.push_back(std::move(d));
    }
    // Four segments: segment = id % 4, so segment 2 holds ids 2, 6, 10, 14.
    store_.add_documents("t", std::move(docs), 4, {});
  }

  // The default query vector has the same 4 dimensions as the embeddings.
  Batch batch(std::string query, std::vector<float> qv = {0.5f, -0.25f, 1.0f, 0.0f}) const {
    Batch b;
    b.table = "t";
    b.query = std::move(query);
    b.query_vector = std::move(qv);
    return b;
  }

  const TableCorpus& t() const { return *store_.table("t"); }

  CorpusStore store_;
  // Declared after store_, so store_ is fully constructed when the runtime is built from it.
  RetrievalRuntime runtime_{store_};
};

TEST_F(RuntimeTest, EachListIsGatheredToTheBudget) {
  Batch b = batch("apple");
  // The first budget value, 10, caps the lexical and dense lists.
  const Tier1Lists lists = runtime_.tier1_lists(b, TierBudgets{10, 5, 5});
  const CandidateSet bm25 = sparse::bm25_search(t().bm25(), "apple", 10);
  // Only the 8 even documents contain "apple", so the lexical list falls short of the budget of
  // 10.
  ASSERT_EQ(bm25.size(), 8u);
  EXPECT_EQ(lists.lexical, bm25);
  EXPECT_EQ(lists.dense, t().vector_search(*b.query_vector, 10));
  EXPECT_EQ(lists.dense.size(), 10u);
  // The query has no filter words, so no filtered list is gathered.
  EXPECT_TRUE(lists.filtered.empty());
  // A smaller budget gives the top five of the same ranking.
  EXPECT_EQ(runtime_.tier1_lists(b, TierBudgets{5, 5, 5}).lexical, bm25.slice_range(0, 5));
}

TEST_F(RuntimeTest, FlagsChooseTheSteps) {
  // Strategy "bm25": dense off, even with a query vector.
  Batch sparse_only = batch("apple");
  sparse_only.dense = false;
  const Tier1Lists lexical = runtime_.tier1_lists(sparse_only, TierBudgets{50, 5, 5});
  EXPECT_EQ(lexical.lexical, sparse::bm25_search(t().bm25(), "apple", 50));
  EXPECT_TRUE(lexical.dense.empty());

  Batch dense_only = batch("apple");
  dense_only.sparse = false;
  const Tier1Lists dense = runtime_.tier1_lists(dense_only, TierBudgets{50, 5, 5});
  EXPECT_TRUE(dense.lexical.empty());
  EXPECT_EQ(dense.dense, t().vector_search(*dense_only.query_vector, 50));

  // An empty query vector skips the dense step.
  Batch no_vector = batch("apple", {});
  const Tier1Lists text_only = runtime_.tier1_lists(no_vector, TierBudgets{50, 5, 5});
  EXPECT_EQ(text_only.lexical.size(), 8u);
  EXPECT_TRUE(text_only.dense.empty());

  // Custom BM25 parameters reach the search.
  Batch custom = batch("apple");
  custom.dense = false;
  // custom_bm25 makes the search use the batch's k1 and b instead of the defaults.
  custom.custom_bm25 = true;
  custom.k1 = 2.0f;
  custom.b = 0.0f;
  const CandidateSet tuned = runtime_.tier1_lists(custom, TierBudgets{50, 5, 5}).lexical;
  EXPECT_EQ(tuned, sparse::bm25_search(t().bm25(), "apple", 50, 2.0f, 0.0f));
  // Changing k1 and b changes the scores, so the list differs from the default-parameter one.
  EXPECT_NE(tuned, lexical.lexical);
}

TEST_F(RuntimeTest, LearnedSparseBackendWithoutAnIndexFallsBackToBm25) {
  Batch b = batch("apple");
  b.dense = false;
  b.sparse_backend = "splade";
  b.sparse_query = std::map<std::string, float>{{"apple", 1.0f}};
  // The fixture documents carry no sparse weights, so the table has no learned sparse index and
  // the runtime answers with BM25.
  EXPECT_EQ(runtime_.tier1_lists(b, TierBudgets{50, 5, 5}).lexical, sparse::bm25_search(t().bm25(), "apple", 50));
}

TEST(RuntimeLearnedSparse, BackendsChooseTheSearch) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  // 600 documents hold the term "x" (one list longer than the 512 postings a pruned search reads).
  for (int i = 0; i < 600; ++i) {
    IngestDoc d;
    d.text = "x marks";
    // Weights cycle through 1.0..7.0, giving ties that both backends must order the same way as
    // the direct searches.
    d.sparse = {{"x", 1.0f + static_cast<float>(i % 7)}};
    docs.push_back(std::move(d));
  }
  store.add_documents("t", std::move(docs), 4, {});
  const RetrievalRuntime runtime(store);
  const TableCorpus& t = *store.table("t");
  const core::SparseWeights query{{"x", 2.0f}};
  const auto run = [&](const char* backend, std::optional<core::SparseWeights> q) {
    Batch b;
    b.table = "t";
    b.query = "x";
    b.dense = false;
    b.sparse_backend = backend;
    b.sparse_query = std::move(q);
    return runtime.tier1_lists(b, TierBudgets{1000, 5, 5}).lexical;
  };
  EXPECT_EQ(run("splade", query), t.sparse_search(query, 1000, SparseMode::kSplade));
  EXPECT_EQ(run("splade", query).size(), 600u);
  EXPECT_EQ(run("seismic", query), t.sparse_search(query, 1000, SparseMode::kSeismic));
  // The pruned backend reads at most 512 postings, so only 512 of the 600 documents come back.
  EXPECT_EQ(run("seismic", query).size(), 512u);
  const CandidateSet bm25 = sparse::bm25_search(t.bm25(), "x", 1000);
  // The "bm25" backend ignores the sparse query.
  EXPECT_EQ(run("bm25", query), bm25);
  // An empty or absent sparse query falls back to BM25 even with a learned backend named.
  EXPECT_EQ(run("splade", core::SparseWeights{}), bm25);
  EXPECT_EQ(run("splade", std::nullopt), bm25);
}

TEST_F(RuntimeTest, MetadataAndBitmapWordsGatherTheirOwnList) {
  Batch b = batch("apple lang:en #tag");
  const Tier1Lists lists = runtime_.tier1_lists(b, TierBudgets{40, 5, 5});
  // The lexical search receives the whole query text, filter words included.
  EXPECT_EQ(lists.lexical, sparse::bm25_search(t().bm25(), "apple lang:en #tag", 40));
  EXPECT_EQ(lists.dense, t().vector_search(*b.query_vector, 40));
  // The "field:value" matches, then the "#field" ones (an id in both is held twice).
  EXPECT_EQ(lists.filtered.ids, (std::vector<DocId>{1, 3, 5, 7, 9, 11, 13, 15, 0, 5, 10, 15}));

  // Only up to the budget.
  Batch tight = batch("lang:en");
  tight.dense = false;
  // The filtered list obeys the same budget: the first three "lang:en" matches.
  EXPECT_EQ(runtime_.tier1_lists(tight, TierBudgets{3, 5, 5}).filtered.ids, (std::vector<DocId>{1, 3, 5}));

  // Only the first "#" word counts.
  Batch hashes = batch("#nothing #tag");
  hashes.dense = false;
  // "#nothing" matches no field and "#tag" is never tried, so the filtered list is empty.
  EXPECT_TRUE(runtime_.tier1_lists(hashes, TierBudgets{40, 5, 5}).filtered.empty());
}

TEST_F(RuntimeTest, ProvenanceRecordsSparseAndDenseCandidates) {
  Batch b = batch("apple");
  // Setting provenance makes the runtime fill its record while gathering.
  b.provenance.emplace("apple", std::nullopt);
  (void)runtime_.tier1_lists(b, TierBudgets{10, 5, 5});  // only its record is looked at
  ASSERT_TRUE(b.provenance);
  const auto& rec = b.provenance->record();
  const CandidateSet bm25 = sparse::bm25_search(t().bm25(), "apple", 10);
  const CandidateSet dense = t().vector_search(*b.query_vector, 10);
  ASSERT_EQ(rec.tier1.bm25_candidates.size(), bm25.size());
  ASSERT_EQ(rec.tier1.hnsw_candidates.size(), dense.size());  // all of them, not only those that fit
  // Each record entry pairs an id with the score it had in the search.
  EXPECT_EQ(rec.tier1.bm25_candidates[2], (core::ScoredDoc{bm25.ids[2], bm25.scores[2]}));
  EXPECT_EQ(rec.tier1.hnsw_candidates.back(), (core::ScoredDoc{dense.ids.back(), dense.scores.back()}));
}

TEST_F(RuntimeTest, NoCandidatesWithoutDocuments) {
  store_.ensure_table("empty");
  // An existing but empty table, an unknown name and an empty name all give three empty lists.
  for (const char* table : {"empty", "missing", ""}) {
    Batch b = batch("apple lang:en #tag");
    b.table = table;
    const Tier1Lists lists = runtime_.tier1_lists(b, TierBudgets{10, 5, 5});
    EXPECT_TRUE(lists.lexical.empty() && lists.dense.empty() && lists.filtered.empty()) << table;
  }
}

TEST_F(RuntimeTest, DiskannFlagSearchesTheDiskannGraphOnceLargeEnough) {
  ScopedEnv graphs("QUELMAR_EXACT_SCAN_MAX_WORK", "0");  // a table this small is otherwise scanned exactly
  Batch b = batch("apple");
  b.sparse = false;
  b.diskann = true;
  // 16 documents: no DiskANN graph
  EXPECT_EQ(runtime_.tier1_lists(b, TierBudgets{6, 5, 5}).dense, t().vector_search(*b.query_vector, 6));

  // Restore a DiskANN graph over reversed vectors: its answers differ from the table's own search.
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t i = 0; i < 40; ++i) {
    // Ids repeat as i % 16 over 40 vectors, so the graph's answers differ from the table's own
    // vectors.
    ids.push_back(i % 16);
    vectors.push_back({float(i), float(40 - i), 1.0f, -1.0f});
  }
  const auto graph = dense::HnswIndex::build(ids, vectors);
  store_.restore_diskann("t", *graph);
  // With the flag set and a graph restored, the dense list comes from that graph.
  EXPECT_EQ(runtime_.tier1_lists(b, TierBudgets{6, 5, 5}).dense, graph->search(*b.query_vector, 6));
  b.diskann = false;
  // With the flag cleared, the table's own search is used again despite the graph.
  EXPECT_EQ(runtime_.tier1_lists(b, TierBudgets{6, 5, 5}).dense, t().vector_search(*b.query_vector, 6));
}

TEST_F(RuntimeTest, SegmentCandidates) {
  const TierBudgets budgets{2, 5, 5};
  // The first budget value, 2, caps the segment's BM25 list.
  EXPECT_EQ(runtime_.segment_candidates("t", 2, "apple", budgets), t().segment_bm25("apple", 2, 2));
  EXPECT_EQ(runtime_.segment_candidates("t", 2, "apple", budgets).size(), 2u);
  EXPECT_TRUE(runtime_.segment_candidates("t", 1, "apple", budgets).empty());  // odd ids hold no apples
  EXPECT_TRUE(runtime_.segment_candidates("missing", 0, "apple", budgets).empty());
  const std::vector<float> q{0.5f, -0.25f, 1.0f, 0.0f};
  // Arguments are table, query vector, segment 3 and a limit of 2, passed through to the segment
  // vector search.
  EXPECT_EQ(runtime_.segment_dense_candidates("t", q, 3, 2), t().segment_vector_search(q, 3, 2));
  EXPECT_EQ(runtime_.segment_dense_candidates("t", q, 3, 2).size(), 2u);
  // An unknown table gives an empty list.
  EXPECT_TRUE(runtime_.segment_dense_candidates("missing", q, 3, 2).empty());
}

}  // namespace
}  // namespace quelmar::index
