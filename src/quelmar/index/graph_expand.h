// Tier-2 graph expansion: candidates followed by their chain-graph neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelmar/core/candidate_set.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::index::graph_expand {

// Expansions stop growing the list here.
inline constexpr size_t kMaxExpanded = 256;

// A copy of `candidates`, then for each candidate in order its neighbours(id, depth) (duplicates kept)
// while the list holds fewer than 256 entries. A missing table gives the copy alone.
core::CandidateSet expand(const CorpusStore& corpus, std::string_view table, const core::CandidateSet& candidates,
                          uint32_t depth);

}  // namespace quelmar::index::graph_expand
