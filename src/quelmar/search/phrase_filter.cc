/*
 * Carries out the phrase filter: `keep_matches` fetches each unseen candidate's document once and
 * caches a verdict in `verdicts_`, so the widening rounds of `gather` re-read nothing already
 * checked. `phrase_filter_for` builds a filter only when the query quotes a phrase.
 */
#include "quelmar/search/phrase_filter.h"

#include <limits>
#include <vector>

#include "quelmar/search/dag_runner.h"

namespace quelmar::search {

util::Status PhraseFilter::keep_matches(core::CandidateSet& candidates) {
  std::vector<core::DocId> unread;
  for (core::DocId id : candidates.ids)
    if (!verdicts_.count(id)) unread.push_back(id);
  if (!unread.empty()) {
    QM_ASSIGN_OR_RETURN(const FetchedDocs docs, engine_->fetch_documents(table_, unread));
    // Each unread id is marked false first, so an id the fetch does not return, a null document or
    // a missing column fails, and `verdicts_.at` below always finds the id.
    for (core::DocId id : unread) verdicts_.emplace(id, false);
    for (const auto& [id, doc] : docs) {
      if (!doc) continue;
      if (!column_) {
        verdicts_[id] = phrases_.held_by(doc->text);
      } else if (const auto it = doc->metadata.find(*column_); it != doc->metadata.end()) {
        verdicts_[id] = phrases_.held_by(it->second);
      }
    }
  }
  core::CandidateSet kept;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (verdicts_.at(candidates.ids[i])) kept.push(candidates.ids[i], candidates.scores[i]);
  candidates = std::move(kept);
  return util::Status::ok();
}

util::Result<core::CandidateSet> PhraseFilter::gather(
    size_t k, const std::function<util::Result<core::CandidateSet>(size_t)>& source) {
  // Doubles the depth each round: with k=10, a source that returns all 10 asked for, of which 4
  // pass, is asked for 20, then 40.
  for (size_t n = k;; n *= 2) {
    QM_ASSIGN_OR_RETURN(core::CandidateSet found, source(n));
    // A short answer means the source has no more; the size limit stops the doubling before `n`
    // would overflow.
    const bool exhausted = found.size() < n || n > std::numeric_limits<size_t>::max() / 2;
    QM_RETURN_IF_ERROR(keep_matches(found));
    if (found.size() >= k || exhausted) {
      if (found.size() > k) found = found.slice_range(0, k);
      return found;
    }
  }
}

util::Result<std::optional<PhraseFilter>> phrase_filter_for(DagRunner& engine, const std::string& table,
                                                            std::string_view query, std::optional<std::string> column) {
  QM_ASSIGN_OR_RETURN(sparse::QueryPhrases phrases, sparse::QueryPhrases::parse(engine.tokenizer(table), query));
  if (phrases.empty()) return std::optional<PhraseFilter>();
  return std::optional<PhraseFilter>(PhraseFilter(engine, table, std::move(phrases), std::move(column)));
}

}  // namespace quelmar::search
