// The metadata join: a left-table candidate stays when some document of the right table holds its
// left-field value in the right field. Both tables are the in-memory corpus's.
#include <unordered_set>

#include "quelmar/exec/select.h"

namespace quelmar::exec {

void apply_metadata_join(search::DagRunner& engine, const std::string& left_table, const sql::JoinClause& join,
                         core::CandidateSet& candidates) {
  index::CorpusStore& corpus = engine.corpus();
  const index::TableCorpus& left = corpus.ensure_table(left_table);
  const index::TableCorpus& right = corpus.ensure_table(join.table);
  // One pass over the right table instead of a scan per candidate.
  std::unordered_set<std::string_view> right_values;
  for (const auto& [id, doc] : right.docs()) {
    const auto it = doc.metadata.find(join.right_column);
    if (it != doc.metadata.end()) right_values.insert(it->second);
  }
  core::CandidateSet kept = core::CandidateSet::with_capacity(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto doc = left.docs().find(candidates.ids[i]);
    if (doc == left.docs().end()) continue;
    const auto it = doc->second.metadata.find(join.left_column);
    if (it != doc->second.metadata.end() && right_values.count(it->second) > 0)
      kept.push(candidates.ids[i], candidates.scores[i]);
  }
  candidates = std::move(kept);
}

}  // namespace quelmar::exec
