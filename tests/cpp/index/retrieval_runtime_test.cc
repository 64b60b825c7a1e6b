#include "quelmar/index/retrieval_runtime.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quelmar/index/graph_expand.h"
#include "quelmar/sparse/bm25_search.h"
#include "storage/scoped_env.h"

namespace quelmar::index {
namespace {

using core::Batch;
using core::CandidateSet;
using core::IngestDoc;
using core::TierBudgets;

CandidateSet concat(std::initializer_list<CandidateSet> parts, size_t k) {
  CandidateSet out;
  for (const auto& p : parts)
    for (size_t i = 0; i < p.size() && out.size() < k; ++i) out.push(p.ids[i], p.scores[i]);
  return out;
}

// 16 documents: the even ones mention "apple" (8 BM25 hits), the odd ones lang=en, ids divisible by 5
// carry a "tag" field; every document has a 4-dimensional embedding.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<IngestDoc> docs;
    for (int i = 0; i < 16; ++i) {
      IngestDoc d;
      d.text = i % 2 == 0 ? "apple pie number " + std::string(static_cast<size_t>(i), 'x') : "banana bread";
      if (i % 2 == 1) d.metadata["lang"] = "en";
      if (i % 5 == 0) d.metadata["tag"] = "t";
      d.embedding = std::vector<float>{u(rng), u(rng), u(rng), u(rng)};
      docs.push_back(std::move(d));
    }
    store_.add_documents("t", std::move(docs), 4, {});
  }

  Batch batch(std::string query, std::vector<float> qv = {0.5f, -0.25f, 1.0f, 0.0f}) const {
    Batch b;
    b.table = "t";
    b.query = std::move(query);
    b.query_vector = std::move(qv);
    return b;
  }

  const TableCorpus& t() const { return *store_.table("t"); }

  CorpusStore store_;
  RetrievalRuntime runtime_{store_};
};

TEST_F(RuntimeTest, BudgetIsFilledBySparseThenDense) {
  Batch b = batch("apple");
  b.candidates.push(99, 1.0f);  // replaced, not extended
  runtime_.run_tier1(b, TierBudgets{10, 5, 5});
  const CandidateSet bm25 = sparse::bm25_search(t().bm25(), "apple", 10);
  ASSERT_EQ(bm25.size(), 8u);
  const CandidateSet dense = t().vector_search(*b.query_vector, 10);
  ASSERT_GE(dense.size(), 2u);
  // The 8 BM25 hits, then the first 2 dense hits; an id found by both is held twice.
  EXPECT_EQ(b.candidates, concat({bm25, dense}, 10));
  EXPECT_EQ(b.candidates.size(), 10u);

  // A budget that the BM25 hits fill leaves no room for dense hits.
  Batch small = batch("apple");
  runtime_.run_tier1(small, TierBudgets{5, 5, 5});
  EXPECT_EQ(small.candidates, bm25.slice_range(0, 5));
}

TEST_F(RuntimeTest, FlagsChooseTheSteps) {
  // Strategy "bm25": dense off, even with a query vector.
  Batch sparse_only = batch("apple");
  sparse_only.dense = false;
  runtime_.run_tier1(sparse_only, TierBudgets{50, 5, 5});
  EXPECT_EQ(sparse_only.candidates, sparse::bm25_search(t().bm25(), "apple", 50));

  Batch dense_only = batch("apple");
  dense_only.sparse = false;
  runtime_.run_tier1(dense_only, TierBudgets{50, 5, 5});
  EXPECT_EQ(dense_only.candidates, t().vector_search(*dense_only.query_vector, 50));

  // An empty query vector skips the dense step.
  Batch no_vector = batch("apple", {});
  runtime_.run_tier1(no_vector, TierBudgets{50, 5, 5});
  EXPECT_EQ(no_vector.candidates.size(), 8u);

  // Custom BM25 parameters reach the search.
  Batch custom = batch("apple");
  custom.dense = false;
  custom.custom_bm25 = true;
  custom.k1 = 2.0f;
  custom.b = 0.0f;
  runtime_.run_tier1(custom, TierBudgets{50, 5, 5});
  EXPECT_EQ(custom.candidates, sparse::bm25_search(t().bm25(), "apple", 50, 2.0f, 0.0f));
  EXPECT_NE(custom.candidates, sparse_only.candidates);
}

TEST_F(RuntimeTest, LearnedSparseBackendWithoutAnIndexFallsBackToBm25) {
  Batch b = batch("apple");
  b.dense = false;
  b.sparse_backend = "splade";
  b.sparse_query = std::map<std::string, float>{{"apple", 1.0f}};
  runtime_.run_tier1(b, TierBudgets{50, 5, 5});
  EXPECT_EQ(b.candidates, sparse::bm25_search(t().bm25(), "apple", 50));
}

TEST(RuntimeLearnedSparse, BackendsChooseTheSearch) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  // 600 documents hold the term "x" (one list longer than the 512 postings a pruned search reads).
  for (int i = 0; i < 600; ++i) {
    IngestDoc d;
    d.text = "x marks";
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
    runtime.run_tier1(b, TierBudgets{1000, 5, 5});
    return b.candidates;
  };
  EXPECT_EQ(run("splade", query), t.sparse_search(query, 1000, SparseMode::kSplade));
  EXPECT_EQ(run("splade", query).size(), 600u);
  EXPECT_EQ(run("seismic", query), t.sparse_search(query, 1000, SparseMode::kSeismic));
  EXPECT_EQ(run("seismic", query).size(), 512u);
  const CandidateSet bm25 = sparse::bm25_search(t.bm25(), "x", 1000);
  EXPECT_EQ(run("bm25", query), bm25);
  EXPECT_EQ(run("splade", core::SparseWeights{}), bm25);
  EXPECT_EQ(run("splade", std::nullopt), bm25);
}

TEST_F(RuntimeTest, MetadataAndBitmapWordsAppendAfterTheIndexHits) {
  Batch b = batch("apple lang:en #tag");
  runtime_.run_tier1(b, TierBudgets{40, 5, 5});
  const CandidateSet bm25 = sparse::bm25_search(t().bm25(), "apple lang:en #tag", 40);
  const CandidateSet dense = t().vector_search(*b.query_vector, 40);
  const CandidateSet lang{{1, 3, 5, 7, 9, 11, 13, 15}, std::vector<float>(8, 1.0f)};
  const CandidateSet tag{{0, 5, 10, 15}, std::vector<float>(4, 1.0f)};
  EXPECT_EQ(b.candidates, concat({bm25, dense, lang, tag}, 40));

  // Only up to the budget.
  Batch tight = batch("lang:en");
  tight.dense = false;
  runtime_.run_tier1(tight, TierBudgets{3, 5, 5});
  EXPECT_EQ(tight.candidates.ids, (std::vector<DocId>{1, 3, 5}));

  // Only the first "#" word counts.
  Batch hashes = batch("#nothing #tag");
  hashes.dense = false;
  runtime_.run_tier1(hashes, TierBudgets{40, 5, 5});
  EXPECT_TRUE(hashes.candidates.empty());
}

TEST_F(RuntimeTest, ProvenanceRecordsSparseAndDenseCandidates) {
  Batch b = batch("apple");
  b.provenance.emplace("apple", std::nullopt);
  runtime_.run_tier1(b, TierBudgets{10, 5, 5});
  ASSERT_TRUE(b.provenance);
  const auto& rec = b.provenance->record();
  const CandidateSet bm25 = sparse::bm25_search(t().bm25(), "apple", 10);
  const CandidateSet dense = t().vector_search(*b.query_vector, 10);
  ASSERT_EQ(rec.tier1.bm25_candidates.size(), bm25.size());
  ASSERT_EQ(rec.tier1.hnsw_candidates.size(), dense.size());  // all of them, not only those that fit
  EXPECT_EQ(rec.tier1.bm25_candidates[2], (core::ScoredDoc{bm25.ids[2], bm25.scores[2]}));
  EXPECT_EQ(rec.tier1.hnsw_candidates.back(), (core::ScoredDoc{dense.ids.back(), dense.scores.back()}));
}

TEST_F(RuntimeTest, NoCandidatesWithoutDocuments) {
  store_.ensure_table("empty");
  for (const char* table : {"empty", "missing", ""}) {
    Batch b = batch("apple lang:en #tag");
    b.table = table;
    b.candidates.push(1, 1.0f);
    runtime_.run_tier1(b, TierBudgets{10, 5, 5});
    EXPECT_TRUE(b.candidates.empty()) << table;
  }
  Batch b = batch("apple");
  b.table = "";
  b.candidates.push(1, 1.0f);
  runtime_.run_tier2(b, TierBudgets{10, 5, 5});
  EXPECT_EQ(b.candidates.size(), 1u);  // no table: tier 2 leaves the batch alone
}

TEST_F(RuntimeTest, DiskannFlagSearchesTheDiskannGraphOnceLargeEnough) {
  ScopedEnv graphs("QUELMAR_EXACT_SCAN_MAX_WORK", "0");  // a table this small is otherwise scanned exactly
  Batch b = batch("apple");
  b.sparse = false;
  b.diskann = true;
  runtime_.run_tier1(b, TierBudgets{6, 5, 5});
  EXPECT_EQ(b.candidates, t().vector_search(*b.query_vector, 6));  // 16 documents: no DiskANN graph

  // Restore a DiskANN graph over reversed vectors: its answers differ from the table's own search.
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t i = 0; i < 40; ++i) {
    ids.push_back(i % 16);
    vectors.push_back({float(i), float(40 - i), 1.0f, -1.0f});
  }
  const auto graph = dense::HnswIndex::build(ids, vectors);
  store_.restore_diskann("t", *graph);
  runtime_.run_tier1(b, TierBudgets{6, 5, 5});
  EXPECT_EQ(b.candidates, graph->search(*b.query_vector, 6));
  b.diskann = false;
  runtime_.run_tier1(b, TierBudgets{6, 5, 5});
  EXPECT_EQ(b.candidates, t().vector_search(*b.query_vector, 6));
}

TEST_F(RuntimeTest, TierTwoRefinesThenExpands) {
  Batch b = batch("apple");
  b.candidates = CandidateSet{{4, 6, 8}, {0.5f, 0.0f, 0.25f}};
  runtime_.run_tier2(b, TierBudgets{10, 10, 5});
  EXPECT_EQ(b.candidates, (CandidateSet{{4, 8}, {0.5f, 0.25f}}));  // positive scores only

  b.candidates = CandidateSet{{4, 6, 8}, {0.5f, 0.0f, 0.25f}};
  b.graph_expand = true;
  b.depth = 0;  // expanded with depth 1 at least
  runtime_.run_tier2(b, TierBudgets{10, 7, 5});
  const CandidateSet seeds{{4, 6, 8}, {0.5f, 0.0f, 0.25f}};
  EXPECT_EQ(b.candidates, concat({CandidateSet{{4, 8}, {0.5f, 0.25f}}, graph_expand::expand(store_, "t", seeds, 1)}, 7));
  EXPECT_EQ(b.candidates.ids, (std::vector<DocId>{4, 8, 4, 6, 8, 3, 5}));

  // A field condition in the query refines by metadata.
  Batch cond = batch("lang:en");
  cond.candidates = CandidateSet{{1, 2, 3}, {-1.0f, 1.0f, 0.0f}};
  runtime_.run_tier2(cond, TierBudgets{10, 10, 5});
  EXPECT_EQ(cond.candidates, (CandidateSet{{1, 3}, {-1.0f, 0.0f}}));
}

TEST_F(RuntimeTest, SegmentCandidates) {
  const TierBudgets budgets{2, 5, 5};
  EXPECT_EQ(runtime_.segment_candidates("t", 2, "apple", budgets), t().segment_bm25("apple", 2, 2));
  EXPECT_EQ(runtime_.segment_candidates("t", 2, "apple", budgets).size(), 2u);
  EXPECT_TRUE(runtime_.segment_candidates("t", 1, "apple", budgets).empty());  // odd ids hold no apples
  EXPECT_TRUE(runtime_.segment_candidates("missing", 0, "apple", budgets).empty());
  const std::vector<float> q{0.5f, -0.25f, 1.0f, 0.0f};
  EXPECT_EQ(runtime_.segment_dense_candidates("t", q, 3, 2), t().segment_vector_search(q, 3, 2));
  EXPECT_EQ(runtime_.segment_dense_candidates("t", q, 3, 2).size(), 2u);
  EXPECT_TRUE(runtime_.segment_dense_candidates("missing", q, 3, 2).empty());
}

}  // namespace
}  // namespace quelmar::index
