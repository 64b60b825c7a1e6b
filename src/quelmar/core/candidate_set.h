// The currency of retrieval: ranked document ids with one 32-bit score each, as two parallel lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::core {

using DocId = uint64_t;

struct CandidateSet {
  std::vector<DocId> ids;
  std::vector<float> scores;

  static CandidateSet with_capacity(size_t n);

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  void push(DocId id, float score) {
    ids.push_back(id);
    scores.push_back(score);
  }

  // Drops every entry whose id is in `remove`, keeping the order of the rest.
  void remove_ids(const std::unordered_set<DocId>& remove);
  // Entries offset .. min(len, offset + count) - 1.
  CandidateSet slice_range(size_t offset, size_t count) const;
  // Stable by score (high to low when descending), equal scores by id ascending; NaN compares equal.
  void sort_by_score(bool descending);
  // Replaces the content by the entries at `indices`, in that order; positions past the end are skipped.
  void reorder(const std::vector<size_t>& indices);
  void retain_indices(const std::vector<size_t>& indices) { reorder(indices); }

  bool operator==(const CandidateSet&) const = default;
};

// {"ids": [...], "scores": [...]}
util::Json to_json(const CandidateSet& c);
util::Result<CandidateSet> candidate_set_from_json(const util::Json& j);

}  // namespace quelmar::core
