// Quoted phrases at search time: documents are found by their terms, then kept only when their stored
// text holds every phrase of the query (sparse/phrase.h), the source being asked for more until enough
// are kept or it has no more.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/phrase.h"
#include "quelmar/util/status.h"

namespace quelmar::search {

class DagRunner;

class PhraseFilter {
 public:
  // The text checked is the document text, or with `column` that metadata field.
  PhraseFilter(DagRunner& engine, std::string table, sparse::QueryPhrases phrases,
               std::optional<std::string> column = std::nullopt)
      : engine_(&engine), table_(std::move(table)), column_(std::move(column)), phrases_(std::move(phrases)) {}

  bool empty() const { return phrases_.empty(); }
  // The first `k` candidates, in the source's order, that hold every phrase. `source(n)` returns the n best
  // candidates; it is asked again for twice as many while fewer than k pass and it returned all n.
  util::Result<core::CandidateSet> gather(size_t k,
                                          const std::function<util::Result<core::CandidateSet>(size_t)>& source);

 private:
  // Drops the candidates that do not hold the phrases (a deleted or missing document holds none).
  util::Status keep_matches(core::CandidateSet& candidates);

  DagRunner* engine_;
  std::string table_;
  std::optional<std::string> column_;
  sparse::QueryPhrases phrases_;
  // Documents already read, kept across the rounds of one gather.
  std::unordered_map<core::DocId, bool> verdicts_;
};

// The phrase filter of `query` for the table, or nothing when it quotes no phrase; an unbalanced quote is
// an error.
util::Result<std::optional<PhraseFilter>> phrase_filter_for(DagRunner& engine, const std::string& table,
                                                            std::string_view query,
                                                            std::optional<std::string> column = std::nullopt);

}  // namespace quelmar::search
