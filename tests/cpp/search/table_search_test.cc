/*
 * Checks the pure helpers that plan a table search, without running one. base_budgets turns paging
 * options into three tier budgets, and tune_ctx, keep_depth and deepen adjust them while keeping
 * them at least the page depth. page_budgets and fusion_window then narrow or widen them for the
 * lists a page actually draws on. apply_strategy_flags maps a strategy name onto the Batch flags
 * that page_budgets and explain_line read, so several tests call it first to set up the batch.
 */
#include <gtest/gtest.h>

#include "quelmar/search/fusion.h"
#include "quelmar/search/table_search.h"

namespace quelmar::search {
namespace {

// The expected values fit tier 3 being top_k + offset, tier 2 five times that capped at 100 and
// tier 1 fifty times that capped at 1000. Worked example: depth 15 gives {750, 75, 15}. The
// default options give {1000, 100, 20}.
TEST(TableSearchTest, BudgetsFromPagingAndKnobs) {
  TableSearchOptions o;
  o.top_k = 5;
  o.offset = 10;
  EXPECT_EQ(base_budgets(o), (core::TierBudgets{750, 75, 15}));
  TableSearchOptions f;
  f.top_k = 10;
  // Asking for facets widens the final tier to 200 even though the page is only 10 deep.
  f.facets = {"lang"};
  // The widened candidate set is reachable: tier 2 never cuts below the final tier.
  EXPECT_EQ(base_budgets(f), (core::TierBudgets{1000, 200, 200}));
  TableSearchOptions d;
  EXPECT_EQ(base_budgets(d), (core::TierBudgets{1000, 100, 20}));
  // Deep pages raise every tier to the page's depth; nothing caps them at 100 or 1000.
  TableSearchOptions deep;
  deep.top_k = 500;
  deep.offset = 100;
  EXPECT_EQ(base_budgets(deep), (core::TierBudgets{1000, 600, 600}));
  TableSearchOptions huge;
  // Paging at the type's maximum must saturate at UINT32_MAX rather than wrap when top_k and
  // offset are added or multiplied.
  huge.top_k = UINT32_MAX;
  huge.offset = UINT32_MAX;
  EXPECT_EQ(base_budgets(huge), (core::TierBudgets{UINT32_MAX, UINT32_MAX, UINT32_MAX}));
}

TEST(TableSearchTest, TuningNeverCutsBelowTheDepth) {
  // "bm25" shrinks tier 2 to three quarters and "dense" caps tier 1 at 2000; both are raised back.
  EXPECT_EQ(keep_depth(tune_ctx(budgets_for_depth(90, false), "a b", std::string("bm25"))),
            (core::TierBudgets{1008, 90, 90}));
  EXPECT_EQ(keep_depth(tune_ctx(budgets_for_depth(5000, false), "a", std::string("dense"))),
            (core::TierBudgets{5000, 5000, 5000}));
  // deepen doubles the final tier and lifts the others only if they would fall below it. Worked
  // example: 20 becomes 40 and leaves 1000 and 100 alone, but 600 becomes 1200 and pulls tiers 1
  // and 2 up to 1200.
  EXPECT_EQ(deepen(core::TierBudgets{1000, 100, 20}), (core::TierBudgets{1000, 100, 40}));
  EXPECT_EQ(deepen(core::TierBudgets{1000, 600, 600}), (core::TierBudgets{1200, 1200, 1200}));
}

TEST(TableSearchTest, PageBudgetsFollowTheListsThePageUses) {
  const core::TierBudgets tuned{1008, 75, 15};
  core::Batch lexical;
  // A plain "bm25" strategy yields a single sparse list with dense retrieval off.
  apply_strategy_flags(lexical, std::string("bm25"));
  // One lexical list that nothing reorders is asked for the page and no more.
  EXPECT_EQ(page_budgets(tuned, lexical, 15, false, std::nullopt), (core::TierBudgets{15, 15, 15}));
  // With the fourth argument true, the tuned budgets pass through unchanged.
  EXPECT_EQ(page_budgets(tuned, lexical, 15, true, std::nullopt), tuned);
  core::Batch fused;
  apply_strategy_flags(fused, std::nullopt);
  fused.query_vector = std::vector<float>{1.0f, 0.0f};
  // Fused lists are gathered to the window whatever the page inside it.
  EXPECT_EQ(page_budgets(tuned, fused, 15, false, std::nullopt), (core::TierBudgets{1000, 1000, 15}));
  // An explicit window of 50 replaces the default 1000 for the first two tiers, while tier 3 stays
  // at the page depth.
  EXPECT_EQ(page_budgets(tuned, fused, 15, false, 50), (core::TierBudgets{50, 50, 15}));
  core::Batch dense;
  apply_strategy_flags(dense, std::string("dense"));
  dense.query_vector = std::vector<float>{1.0f, 0.0f};
  // The "dense" strategy's list keeps the tuned budgets as they are.
  EXPECT_EQ(page_budgets(tuned, dense, 15, false, std::nullopt), tuned);

  struct Case {
    std::optional<uint64_t> window;
    uint64_t depth, want;
  };
  // These cases show the window with a default of 1000 growing in whole multiples until it covers
  // the depth. Worked example: 1001 becomes 2000 and 2500 becomes 3000. A window of 0 yields the
  // depth itself, and a multiple that would overflow saturates at UINT64_MAX.
  for (const Case& c : {Case{std::nullopt, 10, 1000}, Case{std::nullopt, 1000, 1000}, Case{std::nullopt, 1001, 2000},
                        Case{std::nullopt, 2500, 3000}, Case{300, 10, 300}, Case{300, 301, 600}, Case{0, 5, 5},
                        Case{1000, UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(fusion_window(c.window, c.depth), c.want) << c.depth;
}

TEST(TableSearchTest, StrategyFlags) {
  struct Case {
    std::optional<std::string> strategy;
    bool sparse, dense, diskann, ivf, graph, expand, crag, distributed;
    const char* backend;
  } cases[] = {
      {std::nullopt, true, true, false, false, false, false, false, false, "bm25"},
      {"bm25", true, false, false, false, false, false, false, false, "bm25"},
      {"vector", false, true, false, false, false, false, false, false, "bm25"},
      {"diskann", false, true, true, false, false, false, false, false, "bm25"},
      {"ivf", true, true, false, true, false, false, false, false, "bm25"},
      {"graph", true, true, false, false, true, false, false, false, "bm25"},
      {"hyde", true, true, false, false, false, true, false, false, "bm25"},
      {"crag", true, true, false, false, false, false, true, false, "bm25"},
      {"seismic", true, true, false, false, false, false, false, false, "seismic"},
      {"distributed", true, true, false, false, false, false, false, true, "bm25"},
      {"BM25", true, true, false, false, false, false, false, false, "bm25"},
  };
  // Matching is case-sensitive, so "BM25" is unknown and falls back to the same flags as no
  // strategy. Only "seismic" changes sparse_backend.
  for (const auto& c : cases) {
    core::Batch b;
    apply_strategy_flags(b, c.strategy);
    const std::string name = c.strategy.value_or("<none>");
    EXPECT_EQ(b.sparse, c.sparse) << name;
    EXPECT_EQ(b.dense, c.dense) << name;
    EXPECT_EQ(b.diskann, c.diskann) << name;
    EXPECT_EQ(b.ivf, c.ivf) << name;
    EXPECT_EQ(b.graph_expand, c.graph) << name;
    EXPECT_EQ(b.expand, c.expand) << name;
    EXPECT_EQ(b.crag, c.crag) << name;
    EXPECT_EQ(b.distributed, c.distributed) << name;
    EXPECT_EQ(b.sparse_backend, c.backend) << name;
  }
}

TEST(TableSearchTest, ExplainLine) {
  core::Batch b;
  b.table = "docs";
  b.depth = 2;
  apply_strategy_flags(b, std::string("splade"));
  RunStats stats{12, 8, 5, 0, 0, 0};
  // The first three RunStats values appear as tier1, tier2 and tier3. With no sparse_query set on
  // the batch, the sparse backend is printed with a bm25 fallback.
  EXPECT_EQ(explain_line(b, std::string("splade"), stats, 0),
            "table=docs strategy=\"splade\" dense_backend=hnsw sparse_backend=splade(fallback=bm25) "
            "sparse=true dense=true graph_expand=false depth=2 hyde=false crag=false distributed=false "
            "segment_workers=0 segments_scanned=0 tier1=12 tier2=8 tier3=5");
  b.sparse_query = std::map<std::string, float>{{"x", 1.0f}};
  b.dense = false;
  // The strategy is quoted with its inner quote escaped. Setting sparse_query drops the fallback
  // note, and turning dense off prints dense_backend=none.
  EXPECT_NE(explain_line(b, std::string("sp\"x"), stats, 3).find("strategy=\"sp\\\"x\" dense_backend=none "
                                                                 "sparse_backend=splade sparse=true dense=false"),
            std::string::npos);
  core::Batch none;
  // A default Batch prints an empty table, and a missing strategy prints unquoted as default.
  EXPECT_NE(explain_line(none, std::nullopt, stats, 1).find("table= strategy=default "), std::string::npos);
}

}  // namespace
}  // namespace quelmar::search
