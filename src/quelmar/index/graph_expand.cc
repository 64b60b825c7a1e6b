/*
 * Appends, after a copy of the candidates, each candidate's neighbours reported by
 * for_each_neighbor, scored kNeighborScore.
 */
#include "quelmar/index/graph_expand.h"

namespace quelmar::index::graph_expand {

core::CandidateSet expand(const CorpusStore& corpus, std::string_view table, const core::CandidateSet& candidates,
                          uint32_t depth) {
  core::CandidateSet out = candidates;
  const TableCorpus* t = corpus.table(table);
  if (!t) return out;
  // A copy already holding 256 or more entries is returned whole, neither trimmed nor expanded.
  for (size_t i = 0; i < candidates.size() && out.size() < kMaxExpanded; ++i) {
    t->for_each_neighbor(candidates.ids[i], depth, [&](DocId n) {
      out.push(n, kNeighborScore);
      return out.size() < kMaxExpanded;
    });
  }
  return out;
}

}  // namespace quelmar::index::graph_expand
