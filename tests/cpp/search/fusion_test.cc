/*
 * Unit tests for the scoring steps: reciprocal rank fusion, the CRAG cut, metadata boosts with
 * time decay, per-strategy tier-budget tuning, and the per-segment top-k cut and merge. Candidate
 * sets are built directly with make, so every expected score can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quelmar/core/typed_values.h"
#include "quelmar/search/fusion.h"
#include "quelmar/search/segment_merge.h"

namespace quelmar::search {
namespace {

core::CandidateSet make(std::vector<core::DocId> ids, std::vector<float> scores) {
  return core::CandidateSet{std::move(ids), std::move(scores)};
}

TEST(FusionTest, RrfKeepsFirstAppearanceOrderAndCountsPositionsOnly) {
  // With k=60 a 1-based rank r adds 1/(60+r). Id 7 gets 1/61, id 3 gets 1/62 plus 1/61, and id 9
  // gets 1/62; the input scores 9 and 1 play no part.
  const auto fused = rrf_merge(make({7, 3}, {9.0f, 1.0f}), make({3, 9}, {0.0f, 0.0f}), 60);
  EXPECT_EQ(fused.ids, (std::vector<core::DocId>{7, 3, 9}));
  EXPECT_EQ(fused.scores[0], 1.0f / 61.0f);
  EXPECT_EQ(fused.scores[1], 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(fused.scores[2], 1.0f / 62.0f);
  // A repeated id inside one list collects one contribution per occurrence.
  const auto dup = rrf_merge(make({5, 5}, {1, 1}), {}, 1);
  EXPECT_EQ(dup.ids, (std::vector<core::DocId>{5}));
  EXPECT_EQ(dup.scores[0], 1.0f / 2.0f + 1.0f / 3.0f);
}

TEST(FusionTest, CragKeepsAtOrAboveTheUpperMedian) {
  // Of the scores 0.9, 0.7, 0.5 and 0.1, ids 2 and 4 are kept, sorted by score. The dropped ids 1
  // and 3 are returned in input order.
  auto c = make({1, 2, 3, 4}, {0.1f, 0.9f, 0.5f, 0.7f});
  EXPECT_EQ(apply_crag(c), (std::vector<core::DocId>{1, 3}));
  EXPECT_EQ(c, make({2, 4}, {0.9f, 0.7f}));
  // A single candidate is kept, and nothing is returned as dropped.
  auto one = make({8}, {0.0f});
  EXPECT_TRUE(apply_crag(one).empty());
  EXPECT_EQ(one.size(), 1u);
  // The NaN score is dropped along with 0.5, leaving only the best score, 0.6.
  auto nan = make({1, 2, 3}, {NAN, 0.5f, 0.6f});
  apply_crag(nan);
  EXPECT_EQ(nan.ids, (std::vector<core::DocId>{3}));
}

TEST(FusionTest, BoostsAndDecay) {
  const int64_t now = *core::parse_timestamp_millis("2024-01-15");
  core::DocMetadataById docs = {
      {1, {{"lang", "en"}, {"ts", "2024-01-08"}}},  // exactly 7 days old
      {2, {{"lang", "  "}, {"ts", "2024-02-01"}}},  // blank lang; in the future
      {3, {{"ts", "not a time"}}},
  };
  auto c = make({1, 2, 3, 4}, {1.0f, 1.0f, 1.0f, 0.5f});
  core::ProvenanceCollector col("q", std::nullopt);
  // Doc 1 is boosted to 2 and decays by half at exactly 7 days, back to 1. Doc 2's blank lang
  // earns no boost and its future timestamp no decay. Doc 3's unparsable time is neutral, and doc
  // 4 keeps 0.5.
  apply_ranking_knobs_with_docs(c, docs, {{"lang", 2.0f}}, std::make_pair(std::string("ts"), 7.0f), now, &col);
  EXPECT_EQ(c.ids, (std::vector<core::DocId>{1, 2, 3, 4}));
  EXPECT_FLOAT_EQ(c.scores[0], 1.0f);  // doubled by the boost, halved by the decay
  EXPECT_EQ(c.scores[1], 1.0f);
  EXPECT_EQ(c.scores[2], 1.0f);
  const auto& bd = col.record().score_breakdown;
  ASSERT_EQ(bd.size(), 4u);
  EXPECT_EQ(bd[0].boost, 2.0f);
  EXPECT_FLOAT_EQ(bd[0].decay, 0.5f);
  EXPECT_EQ(bd[1].boost, 1.0f);
  EXPECT_EQ(bd[3].final_score, 0.5f);

  // Boost alone re-sorts; an empty document map keeps scores with neutral factors.
  auto d = make({1, 2}, {1.0f, 1.5f});
  // Boosted to 2, doc 1 now outranks doc 2 at 1.5.
  apply_ranking_knobs_with_docs(d, docs, {{"lang", 2.0f}}, std::nullopt, now, nullptr);
  EXPECT_EQ(d, make({1, 2}, {2.0f, 1.5f}));
  auto e = make({2, 1}, {1.0f, 1.0f});
  // With no documents the scores stay at 1, yet the set is still re-sorted, with the tie broken by
  // ascending id.
  apply_ranking_knobs_with_docs(e, {}, {{"lang", 2.0f}}, std::nullopt, now, nullptr);
  EXPECT_EQ(e, make({1, 2}, {1.0f, 1.0f}));
  auto untouched = make({2, 1}, {1.0f, 1.0f});
  apply_ranking_knobs_with_docs(untouched, docs, {}, std::nullopt, now, nullptr);
  EXPECT_EQ(untouched, make({2, 1}, {1.0f, 1.0f}));
}

TEST(FusionTest, TuneBudgets) {
  const core::TierBudgets base{1000, 100, 20};
  // Tier 1 gains 4 per term, counting an empty query as one, and U+3000 separates terms. bm25 cuts
  // tier 2 to three quarters, hyde raises it by half, graph doubles it, and hybrid takes 400 to
  // 500. dense doubles tier 1 instead, tier 3 never changes, tier 1 saturates at UINT32_MAX, and
  // "BM25" in capitals changes nothing.
  EXPECT_EQ(tune_ctx(base, "a b c", std::string("bm25")), (core::TierBudgets{1012, 75, 20}));
  EXPECT_EQ(tune_ctx(base, "a b c", std::string("dense")), (core::TierBudgets{2000, 100, 20}));
  EXPECT_EQ(tune_ctx(base, "", std::nullopt), (core::TierBudgets{1004, 100, 20}));
  EXPECT_EQ(tune_ctx(base, "a\u3000b", std::string("hyde")), (core::TierBudgets{1008, 150, 20}));
  EXPECT_EQ(tune_ctx(base, "x", std::string("graph")), (core::TierBudgets{1004, 200, 20}));
  EXPECT_EQ(tune_ctx({UINT32_MAX, 400, 1}, "x", std::string("hybrid")), (core::TierBudgets{UINT32_MAX, 500, 1}));
  EXPECT_EQ(tune_ctx(base, "x", std::string("BM25")), (core::TierBudgets{1004, 100, 20}));
}

TEST(SegmentMergeTest, LocalTopK) {
  auto unsorted = make({1, 2}, {0.1f, 0.9f});
  // A k larger than the set leaves it as it is, unsorted.
  local_top_k(unsorted, 5);
  EXPECT_EQ(unsorted, make({1, 2}, {0.1f, 0.9f}));
  auto c = make({8, 2, 5}, {0.5f, 0.5f, 0.9f});
  // Ids 8 and 2 tie at 0.5, and the lower id, 2, wins the second place.
  local_top_k(c, 2);
  EXPECT_EQ(c.ids, (std::vector<core::DocId>{5, 2}));
  core::CandidateSet acc;
  // merge_local appends without removing duplicates, so id 1 appears twice.
  merge_local(acc, make({1}, {1}));
  merge_local(acc, make({1, 2}, {2, 3}));
  EXPECT_EQ(acc, make({1, 1, 2}, {1, 2, 3}));
}

}  // namespace
}  // namespace quelmar::search
