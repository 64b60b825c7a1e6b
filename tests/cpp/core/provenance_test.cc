/*
 * Checks the collector that records a search's candidates, drops, final ids, facets and score
 * breakdown, and the JSON form of the record it produces. A default-built collector is disabled
 * and ignores every call. One built with a query and an optional strategy fills a record that
 * finish returns. The JSON keeps three tiers, each with bm25, hnsw and rrf lists, drops and
 * latency, in a fixed key order, and reading it back must restore equal values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quelmar/core/provenance.h"

namespace quelmar::core {
namespace {

// Because a disabled collector accepts and drops every call, callers can record without checking
// enabled() first.
TEST(ProvenanceTest, DisabledCollectorRecordsNothing) {
  ProvenanceCollector off;
  off.record_bm25(1, 1.0f);
  off.record_drop(1, DropStage::CragFilter, "below median");
  off.set_final({1});
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.finish().has_value());
}

// record_tier1_drop files into tier1 with stage Tier1BudgetCut. record_drop and record_rrf file
// into tier2 here, and tier3 stays empty.
TEST(ProvenanceTest, RecordsLandInTheirTiersAndSerializeInOrder) {
  ProvenanceCollector c("rust lang", std::nullopt);
  c.record_bm25(4, 2.5f);
  c.record_hnsw(7, 0.1f);
  c.record_tier1_drop(9, "tier1 budget");
  c.record_rrf(4, 0.016393442f);
  c.record_drop(7, DropStage::CragFilter, "below median");
  c.set_final({4});
  c.set_facets({{"lang", {{"en", 3}, {"fr", 1}}}});
  c.set_score_breakdown({{4, 2.0f, 1.5f, 1.0f, 3.0f}});
  // JSON has no infinity, so this latency is written as null and reads back as NaN, which is why
  // the read-back is checked with isnan.
  c.record().total_latency_ms = INFINITY;
  auto r = c.finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tier1.drops[0].stage, DropStage::Tier1BudgetCut);
  EXPECT_EQ(r->tier2.drops[0].stage, DropStage::CragFilter);

  const util::Json j = to_json(*r);
  EXPECT_EQ(util::dump_compact(j),
            R"({"query":"rust lang","strategy":null,)"
            R"("tier1":{"bm25_candidates":[{"id":4,"score":2.5}],"hnsw_candidates":[{"id":7,"score":0.1}],)"
            R"("rrf_merged":[],"drops":[{"id":9,"stage":"tier1_budget_cut","reason":"tier1 budget"}],"latency_us":0},)"
            R"("tier2":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[{"id":4,"score":0.016393442}],)"
            R"("drops":[{"id":7,"stage":"crag_filter","reason":"below median"}],"latency_us":0},)"
            R"("tier3":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":0},)"
            R"("final_ids":[4],"total_latency_ms":null,"facets":[["lang",[["en",3],["fr",1]]]],)"
            R"("score_breakdown":[{"id":4,"base":2.0,"boost":1.5,"decay":1.0,"final_score":3.0}]})");

  auto back = provenance_from_json(j);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(back->tier1, r->tier1);
  EXPECT_EQ(back->tier2, r->tier2);
  EXPECT_EQ(back->facets, r->facets);
  EXPECT_EQ(back->score_breakdown, r->score_breakdown);
  EXPECT_TRUE(std::isnan(back->total_latency_ms));
}

// Stages are written in snake_case. An unrecognised stage fails the whole read with an "unknown
// variant" message naming it.
TEST(ProvenanceTest, UnknownStageIsRejectedOnRead) {
  ProvenanceCollector c("q", "hybrid");
  c.record_drop(1, DropStage::Tier2BudgetCut, "cut");
  util::Json j = to_json(*c.finish());
  EXPECT_EQ(j["strategy"], "hybrid");
  j["tier2"]["drops"][0]["stage"] = "somewhere";
  auto r = provenance_from_json(j);
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("unknown variant `somewhere`"), std::string::npos);
}

}  // namespace
}  // namespace quelmar::core
