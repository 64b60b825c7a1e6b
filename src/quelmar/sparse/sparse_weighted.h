// The learned sparse index: documents and queries arrive as maps term -> weight computed elsewhere; a
// document's score is the dot product of query and document weights, found by WAND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/sparse/bm25_index.h"

namespace quelmar::sparse {

// At most this many query terms take part (highest weights first).
inline constexpr size_t kMaxSparseQueryTerms = 256;
// With pruning, a term contributes at most this many postings (its highest weights).
inline constexpr size_t kSparsePrunedPostings = 512;

struct WeightedPosting {
  uint64_t doc_id = 0;
  float weight = 0.0f;
  bool operator==(const WeightedPosting&) const = default;
};
using WeightedPostingList = std::vector<WeightedPosting>;
using WeightedPostingsMap = std::unordered_map<uint32_t, WeightedPostingList>;

// Term numbering in order of first appearance, from 0.
struct SparseInterner {
  std::vector<std::string> terms;
  TermMap<uint32_t> ids;

  uint32_t intern(std::string_view term);
  bool operator==(const SparseInterner& o) const { return terms == o.terms; }
};

// The index state as saved and loaded (a deep copy of the index's fields).
struct SparseSnapshot {
  SparseInterner interner;
  WeightedPostingsMap postings;
  uint32_t doc_count = 0;
  bool operator==(const SparseSnapshot&) const = default;
};

// (term number, weight) in the query map's order.
using SparseQuery = std::vector<std::pair<uint32_t, float>>;

class SparseWeightedIndex {
 public:
  // Documents must come in ascending id order, which keeps every posting list sorted. Zero weights are
  // skipped; an empty map still counts the document.
  void add_document(uint64_t doc_id, const core::SparseWeights& weights);
  // Whether the document was added with these weights (its posting under their first non-zero term).
  bool holds(uint64_t doc_id, const core::SparseWeights& weights) const;
  // Known terms with non-zero weights, in the map's order.
  SparseQuery encode_query(const core::SparseWeights& weights) const;
  core::CandidateSet search(const core::SparseWeights& weights, size_t k, bool prune) const;

  SparseSnapshot snapshot() const;
  // Rebuilds the term lookup from the term list and sorts any list that is out of id order.
  static SparseWeightedIndex from_snapshot(SparseSnapshot snapshot);

  const SparseInterner& interner() const { return interner_; }
  const WeightedPostingsMap& postings() const { return postings_; }
  uint32_t doc_count() const { return doc_count_; }

 private:
  SparseInterner interner_;
  WeightedPostingsMap postings_;
  uint32_t doc_count_ = 0;
};

// Top k by dot product. With `prune`, lists longer than 512 postings are searched through their 512
// highest weights (ties to the smaller id). Queries keep their 256 highest-weight terms.
core::CandidateSet weighted_wand_topk(const WeightedPostingsMap& postings, const SparseQuery& query, size_t k,
                                      bool prune);

}  // namespace quelmar::sparse
