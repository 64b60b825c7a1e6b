#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quelmar/index/corpus_store.h"

namespace quelmar::index {
namespace {

using core::CandidateSet;
using core::IngestDoc;
using core::IngestFlags;

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = u(rng);
  return v;
}

IngestDoc vec_doc(std::vector<float> v) {
  IngestDoc d;
  d.text = "vector doc";
  d.embedding = std::move(v);
  return d;
}

std::vector<IngestDoc> vec_docs(std::mt19937& rng, size_t n, size_t dim) {
  std::vector<IngestDoc> docs;
  for (size_t i = 0; i < n; ++i) docs.push_back(vec_doc(random_vector(rng, dim)));
  return docs;
}

// Exact search written out plainly: sequential dot products, stable sort, first k.
CandidateSet brute_force(const TableCorpus& t, const std::vector<float>& q, size_t k, int segment = -1) {
  CandidateSet all;
  for (const auto& [id, doc] : t.docs()) {
    if (!doc.embedding || doc.embedding->size() != q.size() || doc.embedding->size() != *t.vector_dim()) continue;
    if (segment >= 0 && doc.segment != static_cast<uint32_t>(segment)) continue;
    float s = -0.0f;
    for (size_t i = 0; i < q.size(); ++i) s += (*doc.embedding)[i] * q[i];
    all.push(id, s);
  }
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

// The graph built from scratch over the given documents (searchable ones, ascending id).
std::optional<dense::HnswIndex> fresh_graph(const TableCorpus& t, int segment = -1) {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (const auto& [id, doc] : t.docs()) {
    if (!doc.embedding || doc.embedding->size() != *t.vector_dim()) continue;
    if (segment >= 0 && doc.segment != static_cast<uint32_t>(segment)) continue;
    ids.push_back(id);
    vectors.push_back(*doc.embedding);
  }
  return dense::HnswIndex::build(std::move(ids), std::move(vectors));
}

TEST(VectorSearch, ThirtyOneDocumentsSearchExactlyAndTheThirtySecondBuildsTheGraph) {
  std::mt19937 rng(1);
  CorpusStore store;
  // Eight segments keep every segment below the eight vectors a segment graph needs.
  store.add_documents("t", vec_docs(rng, 31, 6), 8, {});
  const TableCorpus& t = *store.table("t");
  EXPECT_FALSE(t.table_hnsw());
  EXPECT_FALSE(t.diskann_graph());
  EXPECT_TRUE(t.segment_hnsw().empty());
  for (int round = 0; round < 5; ++round) {
    const auto q = random_vector(rng, 6);
    EXPECT_EQ(t.vector_search(q, 5), brute_force(t, q, 5));
    EXPECT_EQ(t.vector_search(q, 100), brute_force(t, q, 100));
  }
  EXPECT_TRUE(t.vector_search(random_vector(rng, 6), 0).empty());

  store.add_documents("t", vec_docs(rng, 1, 6), 8, {});
  ASSERT_TRUE(t.table_hnsw());
  EXPECT_EQ(t.table_hnsw()->size(), 32u);
  EXPECT_EQ(t.table_hnsw(), fresh_graph(t));
  EXPECT_EQ(t.diskann_graph(), t.table_hnsw());
  const auto q = random_vector(rng, 6);
  EXPECT_EQ(t.vector_search(q, 7), t.table_hnsw()->search(q, 7));
}

TEST(VectorSearch, ExactSearchOrdersTiesByIdAndToleratesNaN) {
  std::mt19937 rng(8);
  IngestFlags deferred;
  deferred.defer_dense = true;  // no graphs: exact search whatever the size
  const std::vector<std::vector<float>> few{{1, 0}, {0, 1}, {0.5f, 0.5f}, {-1, 2}, {2, -1}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (bool with_nan : {false, true}) {
    CorpusStore store;
    std::vector<IngestDoc> docs;
    for (int i = 0; i < 300; ++i) docs.push_back(vec_doc(i % 37 == 5 && with_nan ? std::vector<float>{nan, 1} : few[rng() % 5]));
    store.add_documents("t", std::move(docs), 2, deferred);
    const TableCorpus& t = *store.table("t");
    for (size_t k : {1u, 3u, 10u, 74u, 75u, 300u, 400u}) {
      const std::vector<float> q{0.25f, 1.0f};
      const CandidateSet got = t.vector_search(q, k), want = brute_force(t, q, k);
      // Compared bit for bit: NaN scores never compare equal as floats.
      EXPECT_EQ(got.ids, want.ids) << k << " " << with_nan;
      ASSERT_EQ(got.scores.size(), want.scores.size());
      EXPECT_EQ(std::memcmp(got.scores.data(), want.scores.data(), got.scores.size() * sizeof(float)), 0);
    }
  }
}

TEST(VectorSearch, ExactScanMatchesPlainLoopBitForBitAndSeesEveryAdd) {
  // The scan keeps the vectors packed 16 to a block: dimensions around the block and lane sizes, counts
  // that leave a partial last block, and an add or a removal after a search, which must drop the packing.
  std::mt19937 rng(19);
  IngestFlags deferred;
  deferred.defer_dense = true;  // no graphs: every query is scored exactly
  for (size_t dim : {1u, 15u, 16u, 17u, 384u, 785u}) {
    CorpusStore store;
    store.add_documents("t", vec_docs(rng, 17, dim), 2, deferred);
    const TableCorpus& t = *store.table("t");
    const auto same = [&](const std::vector<float>& q, size_t k) {
      const CandidateSet got = t.vector_search(q, k), want = brute_force(t, q, k);
      EXPECT_EQ(got.ids, want.ids) << "dim " << dim << " docs " << t.docs().size();
      ASSERT_EQ(got.scores.size(), want.scores.size());
      EXPECT_EQ(std::memcmp(got.scores.data(), want.scores.data(), got.scores.size() * sizeof(float)), 0);
    };
    const auto q = random_vector(rng, dim);
    same(q, 5);
    same(q, 100);
    // The best possible document arrives after a search and must be found by the next one.
    float norm2 = 0.0f;
    for (float x : q) norm2 += x * x;
    std::vector<float> best(q);  // scores 10 * dim; no other document passes dim
    for (float& x : best) x *= 10.0f * static_cast<float>(dim) / norm2;
    store.add_documents("t", {vec_doc(best)}, 2, deferred);
    store.add_documents("t", vec_docs(rng, 15, dim), 2, deferred);
    EXPECT_EQ(t.docs().size(), 33u);
    same(q, 100);
    EXPECT_EQ(t.vector_search(q, 1).ids, std::vector<DocId>{17});
    store.remove_documents("t", {17});
    same(q, 100);
  }
}

TEST(VectorSearch, EmbeddingsOfAnotherLengthAreNeverReturned) {
  std::mt19937 rng(2);
  for (size_t n : {10u, 40u}) {  // exact search (4 vectors per segment) and graph search
    CorpusStore store;
    std::vector<IngestDoc> docs = vec_docs(rng, n, 4);
    docs[3] = vec_doc({1.0f, 1.0f, 1.0f});      // shorter
    docs[5] = vec_doc({9, 9, 9, 9, 9});         // longer, and it would score best
    store.add_documents("t", std::move(docs), 2, {});
    const TableCorpus& t = *store.table("t");
    EXPECT_EQ(t.vector_dim(), 4u);
    EXPECT_TRUE(t.segment_hnsw().empty() == (n < 32));
    if (n >= 32) {
      ASSERT_TRUE(t.table_hnsw());
      EXPECT_EQ(t.table_hnsw()->size(), n - 2);  // the graph leaves them out instead of failing to build
    }
    for (const std::vector<float>& q : {std::vector<float>{1, 1, 1, 1}, std::vector<float>{1, 1, 1},
                                        std::vector<float>{1, 1, 1, 1, 1}}) {
      const CandidateSet hits = t.vector_search(q, n);
      EXPECT_EQ(std::count(hits.ids.begin(), hits.ids.end(), 3u), 0);
      EXPECT_EQ(std::count(hits.ids.begin(), hits.ids.end(), 5u), 0);
      EXPECT_EQ(hits.empty(), q.size() != 4) << n;
      for (uint32_t s = 0; s < 2; ++s) EXPECT_EQ(t.segment_vector_search(q, s, n).empty(), q.size() != 4);
    }
  }
}

TEST(VectorSearch, SegmentGraphsAndTheSegmentsTooSmallForOne) {
  std::mt19937 rng(3);
  CorpusStore store;
  // 30 documents over 4 segments: segments 0 and 1 hold 8 vectors (graphs), 2 and 3 hold 7 (none).
  store.add_documents("t", vec_docs(rng, 30, 5), 4, {});
  const TableCorpus& t = *store.table("t");
  EXPECT_FALSE(t.table_hnsw());
  ASSERT_EQ(t.segment_hnsw().size(), 2u);
  EXPECT_TRUE(t.segment_hnsw().count(0) && t.segment_hnsw().count(1));
  EXPECT_TRUE(store.has_segment_hnsw("t"));
  EXPECT_EQ(t.segment_hnsw().at(1), fresh_graph(t, 1));
  for (int round = 0; round < 5; ++round) {
    const auto q = random_vector(rng, 5);
    // Graphs this small link every node to every other, so the walk sees them all: every document is
    // found, in exact order.
    EXPECT_EQ(t.vector_search(q, 30), brute_force(t, q, 30));
    EXPECT_EQ(t.vector_search(q, 4), brute_force(t, q, 4));
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(store.segment_vector_search("t", q, s, 3).ids, brute_force(t, q, 3, s).ids) << s;
    }
    EXPECT_EQ(store.segment_vector_search("t", q, 0, 3), t.segment_hnsw().at(0).search(q, 3));
  }
  EXPECT_TRUE(store.segment_vector_search("missing", random_vector(rng, 5), 0, 3).empty());
  EXPECT_TRUE(store.vector_search("missing", random_vector(rng, 5), 3).empty());
  const auto q = random_vector(rng, 5);
  EXPECT_EQ(store.vector_search("t", q, 3), t.vector_search(q, 3));
}

TEST(VectorSearch, GraphsGrownBatchByBatchEqualFreshBuilds) {
  std::mt19937 rng(4);
  CorpusStore store;
  IngestFlags deferred;
  deferred.defer_dense = true;
  const size_t sizes[] = {5, 20, 3, 12, 1, 30};
  for (size_t b = 0; b < 6; ++b) {
    std::vector<IngestDoc> docs = vec_docs(rng, sizes[b], 3);
    docs.push_back(IngestDoc{"text only", std::nullopt, {}, {}});
    store.add_documents("t", std::move(docs), 3, b == 2 ? deferred : IngestFlags{});
    const TableCorpus& t = *store.table("t");
    if (b == 2) continue;
    if (t.docs().size() >= 32) {
      EXPECT_EQ(t.table_hnsw(), fresh_graph(t)) << b;
      EXPECT_EQ(t.diskann_graph(), t.table_hnsw());
    }
    for (uint32_t s = 0; s < 3; ++s) {
      const auto fresh = fresh_graph(t, s);
      if (fresh && fresh->size() >= 8) {
        EXPECT_EQ(t.segment_hnsw().at(s), *fresh) << b << " " << s;
      } else {
        EXPECT_EQ(t.segment_hnsw().count(s), 0u);
      }
    }
  }
  // A graph restored from elsewhere, or a document stored again below the graph's range, is not
  // extended: the next rebuild starts over.
  const TableCorpus& t = *store.table("t");
  std::vector<uint64_t> ids{0};
  std::vector<std::vector<float>> vecs{{1, 2, 3}};
  store.restore_hnsw("t", *dense::HnswIndex::build(ids, vecs));
  store.restore_diskann("t", *dense::HnswIndex::build(ids, vecs));
  store.restore_segment_hnsw("t", {{0, *dense::HnswIndex::build(ids, vecs)}});
  store.rebuild_hnsw("t");
  store.rebuild_diskann("t");
  store.rebuild_segment_hnsw("t", 3);
  EXPECT_EQ(t.table_hnsw(), fresh_graph(t));
  EXPECT_EQ(t.diskann_graph(), fresh_graph(t));
  EXPECT_EQ(t.segment_hnsw().at(0), fresh_graph(t, 0));

  store.insert_stored("t", 4, vec_doc({7, 7, 7}), 3);
  store.add_documents("t", vec_docs(rng, 2, 3), 3, {});
  EXPECT_EQ(t.table_hnsw(), fresh_graph(t));
  EXPECT_EQ(t.segment_hnsw().at(1), fresh_graph(t, 1));

  // Fewer segments drop the graphs of the others.
  store.rebuild_segment_hnsw("t", 2);
  EXPECT_EQ(t.segment_hnsw().count(2), 0u);
  EXPECT_EQ(t.segment_hnsw().at(1), fresh_graph(t, 1));
}

TEST(VectorSearch, TheTableSettingChoosesHowGraphsAreBuilt) {
  // With "exact" every graph equals the exhaustive build over its input, batch by batch; changing the
  // setting rebuilds the graphs the other way instead of extending them.
  using dense::hnsw::GraphBuild;
  std::mt19937 rng(9);
  CorpusStore store;
  store.ensure_table("t").set_graph_build(GraphBuild::kExact);
  const TableCorpus& t = *store.table("t");
  auto built = [&](GraphBuild how, int segment = -1) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vecs;
    for (const auto& [id, doc] : t.docs())
      if (doc.embedding && (segment < 0 || doc.segment == static_cast<uint32_t>(segment))) {
        ids.push_back(id);
        vecs.push_back(*doc.embedding);
      }
    return dense::HnswIndex::build(ids, vecs, how);
  };
  for (size_t batch : {40, 90, 7}) {
    store.add_documents("t", vec_docs(rng, batch, 6), 2, {});
    EXPECT_EQ(t.table_hnsw(), built(GraphBuild::kExact));
    EXPECT_EQ(t.diskann_graph(), t.table_hnsw());
    EXPECT_EQ(t.segment_hnsw().at(1), built(GraphBuild::kExact, 1));
  }
  store.table("t")->set_graph_build(GraphBuild::kDiversified);
  store.add_documents("t", vec_docs(rng, 3, 6), 2, {});
  EXPECT_EQ(t.table_hnsw(), built(GraphBuild::kDiversified));
  EXPECT_NE(t.table_hnsw(), built(GraphBuild::kExact));
  store.table("t")->set_graph_build(GraphBuild::kExact);
  store.rebuild_hnsw("t");
  EXPECT_EQ(t.table_hnsw(), built(GraphBuild::kExact));
}

TEST(VectorSearch, DeferredBatchesAndTextOnlyTablesBuildNoGraphs) {
  std::mt19937 rng(5);
  CorpusStore store;
  IngestFlags deferred;
  deferred.defer_dense = true;
  store.add_documents("t", vec_docs(rng, 40, 3), 2, deferred);
  const TableCorpus& t = *store.table("t");
  EXPECT_TRUE(t.has_vectors());
  EXPECT_FALSE(t.table_hnsw());
  EXPECT_TRUE(t.segment_hnsw().empty());
  const auto q = random_vector(rng, 3);
  EXPECT_EQ(t.vector_search(q, 6), brute_force(t, q, 6));

  store.add_documents("text", {IngestDoc{"a", std::nullopt, {}, {}}}, 1, {});
  EXPECT_FALSE(store.table("text")->has_vectors());
  EXPECT_FALSE(store.vector_dim("text"));
  EXPECT_TRUE(store.table("text")->vector_search(q, 3).empty());
}

TEST(VectorSearch, SnapshotsAndRestores) {
  std::mt19937 rng(6);
  CorpusStore store;
  store.add_documents("t", vec_docs(rng, 40, 3), 2, {});
  EXPECT_EQ(store.hnsw_snapshot("t"), store.table("t")->table_hnsw());
  EXPECT_EQ(store.diskann_snapshot("t"), store.table("t")->diskann_graph());
  const auto shards = store.segment_hnsw_snapshot("t");
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[1].first, 1u);
  EXPECT_FALSE(store.hnsw_snapshot("missing"));
  EXPECT_TRUE(store.segment_hnsw_snapshot("missing").empty());

  store.rebuild_hnsw("missing");  // nothing for a missing table
  EXPECT_EQ(store.table("missing"), nullptr);

  store.restore_hnsw("u", *store.hnsw_snapshot("t"));
  store.restore_segment_hnsw("u", {shards[1]});
  store.restore_segment_hnsw("u", {{1, shards[0].second}, {7, shards[1].second}});
  const TableCorpus& u = *store.table("u");
  EXPECT_EQ(u.table_hnsw(), store.table("t")->table_hnsw());
  ASSERT_EQ(u.segment_hnsw().size(), 2u);
  EXPECT_EQ(u.segment_hnsw().at(1), shards[0].second);
  // A restored graph answers even though the table holds no documents of its own.
  const auto q = random_vector(rng, 3);
  EXPECT_EQ(u.vector_search(q, 4), store.table("t")->vector_search(q, 4));
}

TEST(VectorSearch, RestoredGraphsAreExtendedByTheNextAddWhenTheyHoldEveryDocument) {
  // As after a reopen: the documents come back without graphs, then the graphs from their files. The
  // restored graphs are made by the exhaustive build, so an add that rebuilt them (with the diversified
  // build in force) would give other graphs than one that extends them.
  std::mt19937 rng(8);
  const auto more = vec_docs(rng, 1, 8);
  IngestFlags deferred;
  deferred.defer_dense = true;
  CorpusStore store;
  store.add_documents("u", vec_docs(rng, 300, 8), 4, deferred);
  const TableCorpus& u = *store.table("u");
  const auto exact_over = [&](int segment) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    for (const auto& [id, doc] : u.docs()) {
      if (segment >= 0 && doc.segment != static_cast<uint32_t>(segment)) continue;
      ids.push_back(id);
      vectors.push_back(*doc.embedding);
    }
    return *dense::HnswIndex::build(std::move(ids), std::move(vectors), dense::hnsw::GraphBuild::kExact);
  };
  const dense::HnswIndex graph = exact_over(-1);
  std::map<uint32_t, dense::HnswIndex> shards;
  for (uint32_t s = 0; s < 4; ++s) shards.emplace(s, exact_over(static_cast<int>(s)));
  store.restore_hnsw("u", graph);
  store.restore_diskann("u", graph);
  store.restore_segment_hnsw("u", {shards.begin(), shards.end()}, /*complete=*/true);
  store.add_documents("u", more, 4, {});

  const auto& added = u.docs().at(300);
  dense::HnswIndex extended = graph;
  ASSERT_TRUE(extended.extend({300}, {*added.embedding}));
  EXPECT_EQ(u.table_hnsw(), extended);
  EXPECT_EQ(u.diskann_graph(), extended);
  ASSERT_TRUE(shards.at(added.segment).extend({300}, {*added.embedding}));
  EXPECT_EQ(u.segment_hnsw(), shards);

  // A graph missing a document is rebuilt by the next add.
  store.add_documents("w", vec_docs(rng, 300, 8), 4, deferred);
  std::vector<uint64_t> ids(graph.ids().begin(), graph.ids().end() - 1);
  std::vector<std::vector<float>> vectors;
  for (const auto& [id, doc] : store.table("w")->docs())
    if (id + 1 < 300) vectors.push_back(*doc.embedding);
  store.restore_hnsw("w", *dense::HnswIndex::build(ids, vectors));
  store.add_documents("w", more, 4, {});
  EXPECT_EQ(store.table("w")->table_hnsw(), fresh_graph(*store.table("w")));
}

// A table of 40 documents (a table graph) whose vectors are also coded in two segments of 1-bit codes,
// so that estimated and exact scores disagree.
class TurboQuantSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUELMAR_TQ_RERANK_FACTOR");
    std::mt19937 rng(9);
    store_.add_documents("t", vec_docs(rng, 40, 8), 4, {});
    std::vector<dense::IdVector> first, second;
    for (const auto& [id, doc] : t().docs()) (id < 20 ? first : second).emplace_back(id, *doc.embedding);
    segments_.push_back(*dense::TurboQuantSnapshot::from_pairs(first, false, 1, 11, 13));
    segments_.push_back(*dense::TurboQuantSnapshot::from_pairs(second, false, 1, 17, 19));
    store_.restore_turboquant_segments("t", segments_);
    query_ = random_vector(rng, 8);
  }
  void TearDown() override { unsetenv("QUELMAR_TQ_RERANK_FACTOR"); }

  const TableCorpus& t() const { return *store_.table("t"); }

  // The compressed search written out: each segment's graph walk, concatenated, sorted, adjacent
  // repeats of one id collapsed, first k.
  CandidateSet expected(size_t k, size_t factor) const {
    std::vector<dense::IdVector> pairs;
    for (const auto& [id, doc] : t().docs())
      if (doc.embedding->size() == 8) pairs.emplace_back(id, *doc.embedding);
    const auto raw = *dense::VectorSnapshot::from_pairs(8, pairs);
    CandidateSet all;
    for (const auto& seg : segments_) {
      const auto part = dense::turboquant::hnsw_adc_search(*t().table_hnsw(), seg, &raw, query_, k, factor);
      for (size_t i = 0; i < part.size(); ++i) all.push(part.ids[i], part.scores[i]);
    }
    all.sort_by_score(true);
    CandidateSet out;
    for (size_t i = 0; i < all.size() && out.size() < k; ++i)
      if (i == 0 || all.ids[i] != all.ids[i - 1]) out.push(all.ids[i], all.scores[i]);
    return out;
  }

  CorpusStore store_;
  std::vector<dense::TurboQuantSnapshot> segments_;
  std::vector<float> query_;
};

TEST_F(TurboQuantSearch, SegmentsAreWalkedOverTheTableGraphAndReRanked) {
  ASSERT_EQ(t().turboquant_segments().size(), 2u);
  EXPECT_EQ(t().vector_search(query_, 5), expected(5, 4));
  EXPECT_TRUE(t().vector_search(query_, 0).empty());
}

TEST_F(TurboQuantSearch, RerankFactorFromTheEnvironment) {
  // The walk keeps k * factor candidates for re-ranking; a factor of 1 keeps only the k best estimates.
  ASSERT_NE(expected(3, 1), expected(3, 4));
  struct Case {
    const char* value;
    size_t factor;
  };
  for (const Case& c : {Case{"0", 1}, Case{"1", 1}, Case{"abc", 4}, Case{"", 4}, Case{"+4", 4}, Case{"-2", 4}}) {
    setenv("QUELMAR_TQ_RERANK_FACTOR", c.value, 1);
    EXPECT_EQ(t().vector_search(query_, 3), expected(3, c.factor)) << c.value;
  }
}

TEST_F(TurboQuantSearch, DocumentsAddedLaterAreReRankedWithTheirVectors) {
  (void)t().vector_search(query_, 5);  // builds the exact-vector snapshot
  // Not coded in any segment, but in the graph after the batch; once re-ranked it scores best by far.
  std::vector<float> aligned = query_;
  for (float& x : aligned) x *= 100.0f;
  store_.add_documents("t", {vec_doc(aligned)}, 4, {});
  // 20 results keep 80 walk candidates, every node of the 41: the uncoded one (estimated at -inf) too.
  const CandidateSet hits = t().vector_search(query_, 20);
  EXPECT_EQ(hits, expected(20, 4));
  EXPECT_EQ(hits.ids[0], 40u);
}

}  // namespace
}  // namespace quelmar::index