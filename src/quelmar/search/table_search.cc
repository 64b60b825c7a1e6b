/*
 * Holds the pure helpers of a table search. Strategy names are made canonical and mapped to batch
 * flags. Page depth becomes tier budgets (tier 1 and tier 2 candidate lists, tier 3 the final
 * count), which can then be fixed to exact depth or a fusion window, raised to keep depth,
 * deepened in rounds while a filter leaves the page short, and widened by the count of deleted
 * ids. The explain line renders the flags and run statistics as text. All budget arithmetic is
 * done in 64 bits and saturated into uint32.
 */
#include "quelmar/search/table_search.h"

#include <algorithm>

#include "quelmar/util/ascii.h"

namespace quelmar::search {
namespace {

uint32_t sat_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

// Tier 1 is capped at 1000 and tier 2 at 100 unless the depth itself is larger.
constexpr uint64_t kBudgetCap = 1000;
constexpr uint64_t kTier2Cap = 100;

const char* tf(bool v) { return v ? "true" : "false"; }

// A string as a debug rendering quotes it: backslash, quote and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const std::vector<std::string>& strategy_names() {
  static const std::vector<std::string> kNames = {"bm25",   "text",  "sparse", "ann",  "hnsw",   "dense",
                                                  "vector", "diskann", "ivf",  "hybrid", "graph", "hyde",
                                                  "crag",   "splade", "seismic", "distributed"};
  return kNames;
}

std::optional<std::string> canonical_strategy(std::string_view written) {
  // The names are all lower case, so an input matches in any letter case and the lowered form is
  // returned.
  const std::string lower = util::lower_ascii(written);
  for (const std::string& name : strategy_names())
    if (name == lower) return lower;
  return std::nullopt;
}

void apply_strategy_flags(core::Batch& batch, const std::optional<std::string>& strategy) {
  // Sparse, dense, diskann, ivf and the backend are reset on each call. graph_expand, expand, crag
  // and distributed are only ever set here, never cleared.
  batch.sparse = true;
  batch.dense = true;
  batch.diskann = false;
  batch.ivf = false;
  batch.sparse_backend = "bm25";
  if (!strategy) return;
  const std::string& s = *strategy;
  if (s == "bm25" || s == "text" || s == "sparse") {
    batch.dense = false;
  } else if (s == "ann" || s == "hnsw" || s == "dense" || s == "vector") {
    batch.sparse = false;
  } else if (s == "diskann") {
    batch.sparse = false;
    batch.diskann = true;
  } else if (s == "ivf") {
    // IVF keeps both sparse and dense on.
    batch.ivf = true;
  } else if (s == "hybrid" || s == "graph") {
    batch.graph_expand = true;
  } else if (s == "hyde") {
    batch.expand = true;
  } else if (s == "crag") {
    batch.crag = true;
  } else if (s == "splade" || s == "seismic") {
    batch.sparse_backend = s;
  } else if (s == "distributed") {
    batch.distributed = true;
  }
}

core::TierBudgets budgets_for_depth(uint64_t depth, bool widen) {
  // For example, depth 10 gives {500, 50, 10}. With widen, k becomes min(200, 1000) = 200, giving
  // {1000, 200, 200}, so the widened count is also the final tier.
  uint64_t k = sat_u32(depth);
  if (widen) k = std::max<uint64_t>(k, std::min<uint64_t>(20 * k, kBudgetCap));
  // The max with k lets a deep page exceed the caps: depth 2000 gives tier 1 = 2000.
  const uint64_t tier1 = std::max<uint64_t>(std::min<uint64_t>(50 * k, kBudgetCap), k);
  const uint64_t tier2 = std::max<uint64_t>(std::min<uint64_t>(5 * k, kTier2Cap), k);
  return core::TierBudgets{sat_u32(tier1), sat_u32(tier2), sat_u32(k)};
}

uint64_t fusion_window(std::optional<uint64_t> window, uint64_t depth) {
  // The window is at least 1, so the division below never divides by zero.
  const uint64_t w = std::max<uint64_t>(window.value_or(kDefaultFusionWindow), 1);
  if (depth <= w) return w;
  // This is a ceiling division. For example, window 1000 and depth 2500 give 3 rounds, so 3000.
  const uint64_t rounds = depth / w + (depth % w != 0);
  return rounds > UINT64_MAX / w ? UINT64_MAX : rounds * w;
}

core::TierBudgets page_budgets(const core::TierBudgets& tuned, const core::Batch& batch, uint64_t depth,
                               bool reorders, std::optional<uint64_t> window) {
  // A purely lexical search yields one list, which can be cut directly to the page depth.
  const bool one_list = batch.sparse && !batch.dense && !batch.graph_expand && !batch.crag && !batch.distributed;
  if (one_list && !reorders) {
    const uint32_t d = sat_u32(depth);
    return core::TierBudgets{d, d, d};
  }
  const bool fused = batch.sparse && batch.dense && batch.query_vector && !batch.query_vector->empty();
  if (!fused) return tuned;
  // Exactly the window: a tuned budget depends on the page, and so would the fused order.
  const uint32_t w = sat_u32(fusion_window(window, depth));
  return core::TierBudgets{w, w, tuned.tier3};
}

core::TierBudgets keep_depth(core::TierBudgets b) {
  // Tiers 1 and 2 are raised to tier 3: {40, 10, 20} becomes {40, 20, 20}.
  b.tier1 = std::max(b.tier1, b.tier3);
  b.tier2 = std::max(b.tier2, b.tier3);
  return b;
}

core::TierBudgets deepen(const core::TierBudgets& b) {
  // Tier 3 doubles, and tiers 1 and 2 rise to at least that value. For example, {500, 50, 10}
  // becomes {500, 50, 20}.
  const uint32_t k = sat_u32(2 * uint64_t{b.tier3});
  return core::TierBudgets{std::max(b.tier1, k), std::max(b.tier2, k), k};
}

util::Status repeat_until_filled(core::TierBudgets budgets, uint64_t depth,
                                 const std::function<util::Result<FilteredRound>(const core::TierBudgets&)>& round) {
  for (;;) {
    QM_ASSIGN_OR_RETURN(const FilteredRound r, round(budgets));
    // When tier 3 is saturated, deepen would return the same budgets, so the loop stops there
    // instead of repeating forever.
    if (r.kept >= depth || r.exhausted || budgets.tier3 == UINT32_MAX) return util::Status::ok();
    budgets = deepen(budgets);
  }
}

core::TierBudgets gather_budgets(const core::TierBudgets& b, uint64_t deleted) {
  // The sum is taken in 64 bits before saturating. For example, tier 2 = 50 and tier 3 = 10 with 7
  // deleted ids give {57, 57, 17}.
  const uint32_t lists = sat_u32(b.tier2 + deleted);
  return core::TierBudgets{lists, lists, sat_u32(b.tier3 + deleted)};
}

core::TierBudgets base_budgets(const TableSearchOptions& o) {
  // Boosts, facets and decay reorder candidates, so they ask for a wider first gathering.
  const bool widen = !o.boosts.empty() || !o.facets.empty() || o.decay;
  // Depth is page size plus offset, defaulting to 20 + 0, and is summed in 64 bits.
  return budgets_for_depth(uint64_t{o.top_k.value_or(20)} + uint64_t{o.offset.value_or(0)}, widen);
}

std::string explain_line(const core::Batch& batch, const std::optional<std::string>& strategy, const RunStats& stats,
                         uint32_t segment_workers) {
  std::string strategy_text = strategy ? quoted(*strategy) : "default";
  const char* dense_backend = batch.diskann ? "diskann" : (batch.dense ? "hnsw" : "none");
  std::string sparse_backend = batch.sparse_backend;
  const bool learned = sparse_backend == "splade" || sparse_backend == "seismic";
  // A learned sparse backend with no sparse query is shown as falling back to BM25.
  if (learned && (!batch.sparse_query || batch.sparse_query->empty())) sparse_backend += "(fallback=bm25)";
  std::string out;
  out += "table=" + batch.table;
  out += " strategy=" + strategy_text;
  out += std::string(" dense_backend=") + dense_backend;
  out += " sparse_backend=" + sparse_backend;
  out += std::string(" sparse=") + tf(batch.sparse);
  out += std::string(" dense=") + tf(batch.dense);
  out += std::string(" graph_expand=") + tf(batch.graph_expand);
  out += " depth=" + std::to_string(batch.depth);
  out += std::string(" hyde=") + tf(batch.expand);
  out += std::string(" crag=") + tf(batch.crag);
  out += std::string(" distributed=") + tf(batch.distributed);
  out += " segment_workers=" + std::to_string(segment_workers);
  out += " segments_scanned=" + std::to_string(stats.segments_scanned);
  out += " tier1=" + std::to_string(stats.tier1);
  out += " tier2=" + std::to_string(stats.tier2);
  out += " tier3=" + std::to_string(stats.tier3);
  // The cluster fields appear only for distributed batches.
  if (batch.distributed) {
    out += " cluster_workers=" + std::to_string(stats.cluster_workers);
    if (stats.dense_local) out += " dense_local=true";
  }
  if (!stats.failed_workers.empty()) {
    out += " failed_workers=";
    // Failed workers are listed separated by commas, without spaces.
    for (size_t i = 0; i < stats.failed_workers.size(); ++i) out += (i ? "," : "") + stats.failed_workers[i];
  }
  return out;
}

}  // namespace quelmar::search
