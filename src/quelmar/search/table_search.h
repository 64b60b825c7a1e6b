// The input and output of one table search, and the pure steps that shape it: strategy flags, tier
// budgets and the explain line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelmar/core/batch.h"
#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/core/provenance.h"
#include "quelmar/search/facets.h"
#include "quelmar/util/status.h"

namespace quelmar::search {

struct TableSearchOptions {
  std::string table;
  std::string query;
  std::optional<uint32_t> top_k;   // 20
  std::optional<uint32_t> offset;  // 0
  std::optional<std::string> strategy;
  bool explain = false;
  bool graph_expand = false;
  std::optional<uint32_t> depth;  // 2
  std::optional<std::vector<float>> query_vector;
  std::vector<std::string> facets;
  std::optional<uint64_t> facet_top_n;  // 20
  std::optional<std::map<std::string, float>> sparse;
  bool custom_bm25 = false;
  float k1 = 0;
  float b = 0;
  std::map<std::string, float> boosts;
  std::optional<std::pair<std::string, float>> decay;
  bool highlight = false;
  uint32_t snippet_len = 0;  // 0 means 160
  // Fetch the text and metadata of the page's documents (after paging: only the rows of the page).
  bool documents = true;
  // Keeps the candidates that pass a caller's predicate (order and scores kept). Applied while the
  // candidates are gathered: the search deepens until the page is full or the matches run out.
  std::function<util::Status(core::CandidateSet&)> filter;
  std::string filter_text;  // shown in the explain line
  // How deep fused lists are gathered, whatever the page (default kDefaultFusionWindow; a page reaching
  // deeper rounds it up to a multiple of it). Pages inside one window are slices of one order.
  std::optional<uint64_t> window;
};

struct RunStats {
  uint32_t tier1 = 0;
  uint32_t tier2 = 0;
  uint32_t tier3 = 0;
  uint32_t decompressions = 0;
  uint32_t segments_scanned = 0;
  uint32_t segment_workers = 0;
  // Cluster workers that failed this search (their segments are missing from the answer).
  std::vector<std::string> failed_workers;
  bool all_workers_failed = false;
  // A distributed search: how many cluster workers were asked, and whether the vector part ran here
  // (the workers answer BM25 only).
  uint32_t cluster_workers = 0;
  bool dense_local = false;
  // Set when part of the table could not be searched (a segment whose index neither opens nor can be
  // rebuilt, every cluster worker failed) or a distributed search cannot run: the answer would be
  // incomplete, so the search fails with it.
  std::optional<util::Error> failure;
  bool operator==(const RunStats&) const = default;
};

struct TableSearchOutput {
  core::CandidateSet page;
  // With `documents`: one entry per row of the page, in its order (none for a row whose document is gone).
  std::vector<std::optional<core::StoredDoc>> documents;
  std::vector<FacetResult> facets;
  std::vector<std::string> snippets;
  std::optional<std::string> explain;
  std::optional<core::ProvenanceRecord> provenance;
  RunStats stats;
};

// The strategy names a search accepts, in the order messages list them.
const std::vector<std::string>& strategy_names();
// The canonical (lower-case) spelling of a strategy written in any case; none for an unknown name.
std::optional<std::string> canonical_strategy(std::string_view written);

// Sets the batch's flags and sparse backend from a resolved strategy (none: sparse and dense on).
void apply_strategy_flags(core::Batch& batch, const std::optional<std::string>& strategy);

// Tier budgets of a search before the query/strategy tuning.
core::TierBudgets base_budgets(const TableSearchOptions& options);

// Budgets for a page reaching `depth` ranks (page size + offset, saturating): at least the usual minimums
// (tier 1 min(50n, 1000), tier 2 min(5n, 100)), and never below the depth itself, so that any page size
// can be filled. `widen` (boosts, decay, facets, ordering) asks for min(20n, 1000) candidates first.
core::TierBudgets budgets_for_depth(uint64_t depth, bool widen);
// The depth fused lists are gathered to for a page reaching `depth` ranks: `window` (default
// kDefaultFusionWindow), or the next multiple of it when the page reaches deeper. It depends on the page
// only through that rounding, so every page inside one window is a slice of the same fused order.
inline constexpr uint64_t kDefaultFusionWindow = 1000;
uint64_t fusion_window(std::optional<uint64_t> window, uint64_t depth);
// The budgets of one search whose batch has its flags resolved: a page of one lexical list that nothing
// reorders (`reorders`: boosts, decay, facets, ordering) asks each tier for exactly `depth`; a fused search
// gathers each list to the fusion window; any other search keeps `tuned`.
core::TierBudgets page_budgets(const core::TierBudgets& tuned, const core::Batch& batch, uint64_t depth,
                               bool reorders, std::optional<uint64_t> window);
// Tuning may shrink or cap tiers 1 and 2; they are raised back to tier 3 so no tier cuts the page short.
core::TierBudgets keep_depth(core::TierBudgets budgets);
// The next, deeper round of a filtered search: twice the final tier.
core::TierBudgets deepen(const core::TierBudgets& budgets);
// One round of a search whose candidates a filter narrows: how many it kept, and whether the engine had
// no more to give (it returned fewer than the final tier asked for).
struct FilteredRound {
  size_t kept = 0;
  bool exhausted = false;
};
// Runs `round` with `budgets`, then again with twice the depth each time, while it keeps fewer than `depth`
// candidates and more exist; the first error ends it.
util::Status repeat_until_filled(core::TierBudgets budgets, uint64_t depth,
                                 const std::function<util::Result<FilteredRound>(const core::TierBudgets&)>& round);

// What each first-tier list gathers: what the fused page can use (tier 2) plus one entry per deleted id,
// so deleted documents can never leave a page short.
core::TierBudgets gather_budgets(const core::TierBudgets& budgets, uint64_t deleted);

// "table=… strategy=… … tier3=…", character for character.
std::string explain_line(const core::Batch& batch, const std::optional<std::string>& strategy, const RunStats& stats,
                         uint32_t segment_workers);

}  // namespace quelmar::search
