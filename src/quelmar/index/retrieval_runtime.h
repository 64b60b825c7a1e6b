// Candidate generation for the first two tiers of a search, and per-segment candidates, over the in-memory
// corpus of one table. A view of the corpus store: it reads the store and writes only the batch.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "quelmar/core/batch.h"
#include "quelmar/core/candidate_set.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::index {

// The first tier's lists of one query, each ranked best first and kept apart so that the pipeline can
// fuse them by rank instead of by raw scores of different scales.
struct Tier1Lists {
  core::CandidateSet lexical;   // BM25 or learned-sparse hits
  core::CandidateSet dense;     // vector hits
  core::CandidateSet filtered;  // "field:value" and "#field" matches, in that order
};

class RetrievalRuntime {
 public:
  explicit RetrievalRuntime(const CorpusStore& corpus) : corpus_(&corpus) {}

  // The sparse hits, the dense hits, and the metadata ("field:value") then bitmap ("#field") matches, each
  // list of at most tier-1-budget entries; hits are recorded with the batch's collector.
  Tier1Lists tier1_lists(core::Batch& batch, const core::TierBudgets& budgets) const;
  // The lexical list alone, at most k entries (not recorded with the collector).
  core::CandidateSet lexical_list(const core::Batch& batch, size_t k) const;

  // The table's segment_bm25(query, segment, tier-1 budget); empty for a missing table.
  core::CandidateSet segment_candidates(std::string_view table, uint32_t segment, std::string_view query,
                                        const core::TierBudgets& budgets) const;
  // The table's segment_vector_search; empty for a missing table.
  core::CandidateSet segment_dense_candidates(std::string_view table, std::span<const float> query,
                                              uint32_t segment, size_t k) const;

 private:
  const CorpusStore* corpus_;
};

}  // namespace quelmar::index
