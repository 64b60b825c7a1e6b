// Tier-2 refinement: keep the candidates that meet the query's field condition, or, without one, those
// with a positive score.
#pragma once

#include <cstdint>
#include <string_view>

#include "quelmar/core/candidate_set.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::index::acorn {

// Walks `candidates` in order while fewer than k are kept. With a condition (field, value) parsed from
// `query`, keeps every candidate whose in-memory document maps field to exactly value (its score is not
// looked at); without one, every candidate scoring above 0. A missing table gives an empty set.
core::CandidateSet refine(const CorpusStore& corpus, std::string_view table, const core::CandidateSet& candidates,
                          std::string_view query, uint64_t k);

}  // namespace quelmar::index::acorn
