// Combining per-segment answers: concatenation in segment order, and a cut to the best k.
#pragma once

#include <cstddef>

#include "quelmar/core/candidate_set.h"

namespace quelmar::search {

// Appends every entry of `part` to `acc`, duplicates kept.
void merge_local(core::CandidateSet& acc, const core::CandidateSet& part);

// Leaves a set of at most k entries exactly as it is; otherwise keeps its best k, by score (ties by id).
void local_top_k(core::CandidateSet& set, size_t k);

}  // namespace quelmar::search
