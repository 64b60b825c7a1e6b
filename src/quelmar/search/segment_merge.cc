/*
 * Concatenates candidate lists and cuts a list to its best k by sorting it by score and then
 * slicing.
 */
#include "quelmar/search/segment_merge.h"

namespace quelmar::search {

void merge_local(core::CandidateSet& acc, const core::CandidateSet& part) {
  // Ids and scores are appended in step, so each id keeps its score at the same position.
  acc.ids.insert(acc.ids.end(), part.ids.begin(), part.ids.end());
  acc.scores.insert(acc.scores.end(), part.scores.begin(), part.scores.end());
}

void local_top_k(core::CandidateSet& set, size_t k) {
  if (set.size() <= k) return;
  set.sort_by_score(true);
  set = set.slice_range(0, k);
}

}  // namespace quelmar::search
