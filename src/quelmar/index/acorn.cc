/*
 * Filters a candidate list against the table's in-memory documents. The condition comes from
 * metadata::parse_field_filter, and kept candidates keep their order and scores until k are held.
 */
#include "quelmar/index/acorn.h"

#include <algorithm>
#include <string>

#include "quelmar/index/metadata_filter.h"

namespace quelmar::index::acorn {

core::CandidateSet refine(const CorpusStore& corpus, std::string_view table, const core::CandidateSet& candidates,
                          std::string_view query, uint64_t k) {
  core::CandidateSet out = core::CandidateSet::with_capacity(std::min<uint64_t>(candidates.size(), k));
  const auto condition = metadata::parse_field_filter(query);
  const TableCorpus* t = corpus.table(table);
  // An empty result is also returned for k = 0, because both loops require out.size() < k.
  if (!t || candidates.empty()) return out;
  if (!condition) {
    for (size_t i = 0; i < candidates.size() && out.size() < k; ++i)
      if (candidates.scores[i] > 0.0f) out.push(candidates.ids[i], candidates.scores[i]);
    return out;
  }
  const std::string field(condition->first);
  for (size_t i = 0; i < candidates.size() && out.size() < k; ++i) {
    const auto doc = t->docs().find(candidates.ids[i]);
    // A candidate id with no in-memory document is skipped.
    if (doc == t->docs().end()) continue;
    const auto it = doc->second.metadata.find(field);
    if (it != doc->second.metadata.end() && it->second == condition->second)
      out.push(candidates.ids[i], candidates.scores[i]);
  }
  return out;
}

}  // namespace quelmar::index::acorn
