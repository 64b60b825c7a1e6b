// Scoring steps over candidate sets: reciprocal-rank fusion, the CRAG median filter, ranking knobs
// (boosts and time decay from metadata) and the adaptive tuning of tier budgets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "quelmar/core/batch.h"
#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/core/provenance.h"

namespace quelmar::search {

// Fuses by position only: each occurrence at rank r adds 1 / (k + r + 1); first-appearance order, unsorted.
core::CandidateSet rrf_merge(const core::CandidateSet& a, const core::CandidateSet& b, uint32_t k);

// Keeps, in order, the candidates scoring at least the (upper) median; NaN scores are dropped.
// Returns the ids removed, in their order.
std::vector<core::DocId> apply_crag(core::CandidateSet& candidates);

// Re-scores by boosts and decay, then sorts by score (ties by id); records the breakdown when collecting.
void apply_ranking_knobs_with_docs(core::CandidateSet& candidates, const core::DocMetadataById& docs,
                                   const std::map<std::string, float>& boosts,
                                   const std::optional<std::pair<std::string, float>>& decay, int64_t now_ms,
                                   core::ProvenanceCollector* collector);

core::TierBudgets tune_ctx(core::TierBudgets budgets, std::string_view query, const std::optional<std::string>& strategy);

}  // namespace quelmar::search
