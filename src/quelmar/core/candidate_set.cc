/*
 * Keeps ids and scores as two parallel vectors that each operation here edits in step: filtering
 * by id, slicing a window, sorting by score, reordering by position, and converting to and from
 * JSON. Sorting copies both lists into (id, score) pairs, sorts them with a merge sort that
 * switches to insertion sort on short runs, and writes them back.
 */
#include "quelmar/core/candidate_set.h"

#include <algorithm>
#include <utility>

#include "quelmar/util/json_read.h"

namespace quelmar::core {
namespace {

using Pair = std::pair<DocId, float>;

// Strictly "a before b": NaN scores compare equal to everything and fall through to the id. The sorts
// below only ever ask this question, so an inconsistent order from NaN cannot run them out of bounds.
struct ScoreOrder {
  // True orders scores high to low and false low to high; ties go by ascending id either way.
  bool descending;
  bool before(const Pair& a, const Pair& b) const {
    const float x = a.second, y = b.second;
    if (x < y) return !descending;
    if (x > y) return descending;
    // Reached for equal scores and whenever either score is NaN, since both comparisons above are
    // then false; e.g. ids 7 and 3, both scored NaN, sort as 3 then 7.
    return a.first < b.first;
  }
};

void insertion_sort(std::vector<Pair>& v, const ScoreOrder& ord) {
  for (size_t i = 1; i < v.size(); ++i) {
    Pair cur = v[i];
    size_t j = i;
    while (j > 0 && ord.before(cur, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = cur;
  }
}

// Sorts the half-open range [lo, hi) of v, using tmp as merge scratch, so tmp must be at least as
// long as v.
void merge_sort(std::vector<Pair>& v, std::vector<Pair>& tmp, size_t lo, size_t hi, const ScoreOrder& ord) {
  // Runs of 20 or fewer are insertion-sorted in place, the same loop as insertion_sort but bounded
  // below by lo.
  if (hi - lo <= 20) {
    for (size_t i = lo + 1; i < hi; ++i) {
      Pair cur = v[i];
      size_t j = i;
      while (j > lo && ord.before(cur, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = cur;
    }
    return;
  }
  const size_t mid = lo + (hi - lo) / 2;
  merge_sort(v, tmp, lo, mid, ord);
  merge_sort(v, tmp, mid, hi, ord);
  // The merge takes from the right half only when its head is strictly before the left head, so
  // equal elements keep their left-first order and the sort stays stable.
  size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) tmp[k++] = ord.before(v[j], v[i]) ? v[j++] : v[i++];
  while (i < mid) tmp[k++] = v[i++];
  while (j < hi) tmp[k++] = v[j++];
  std::copy(tmp.begin() + static_cast<std::ptrdiff_t>(lo), tmp.begin() + static_cast<std::ptrdiff_t>(hi),
            v.begin() + static_cast<std::ptrdiff_t>(lo));
}

}  // namespace

CandidateSet CandidateSet::with_capacity(size_t n) {
  CandidateSet c;
  c.ids.reserve(n);
  c.scores.reserve(n);
  return c;
}

// Compacts in place: w trails r, only surviving entries are copied down, and the tails are cut off
// afterwards. An empty set returns at once without touching either list.
void CandidateSet::remove_ids(const std::unordered_set<DocId>& remove) {
  if (remove.empty()) return;
  size_t w = 0;
  for (size_t r = 0; r < ids.size(); ++r) {
    if (remove.count(ids[r])) continue;
    ids[w] = ids[r];
    scores[w] = scores[r];
    ++w;
  }
  ids.resize(w);
  scores.resize(w);
}

CandidateSet CandidateSet::slice_range(size_t offset, size_t count) const {
  CandidateSet out;
  if (offset >= ids.size()) return out;
  // The min keeps offset + count from overflowing for huge counts; e.g. size 5, offset 3, count 10
  // gives end 5 and entries 3 and 4.
  const size_t end = offset + std::min(count, ids.size() - offset);
  out.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(offset), ids.begin() + static_cast<std::ptrdiff_t>(end));
  out.scores.assign(scores.begin() + static_cast<std::ptrdiff_t>(offset),
                    scores.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void CandidateSet::sort_by_score(bool descending) {
  // Only the first min(ids, scores) entries are sorted, and both lists are resized to that length
  // afterwards.
  const size_t n = std::min(ids.size(), scores.size());
  std::vector<Pair> pairs(n);
  for (size_t i = 0; i < n; ++i) pairs[i] = {ids[i], scores[i]};
  const ScoreOrder ord{descending};
  if (n <= 20) {
    insertion_sort(pairs, ord);
  } else {
    std::vector<Pair> tmp(n);
    merge_sort(pairs, tmp, 0, n, ord);
  }
  ids.resize(n);
  scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = pairs[i].first;
    scores[i] = pairs[i].second;
  }
}

// Builds a fresh set and moves it over this one; an index listed twice copies that entry twice.
void CandidateSet::reorder(const std::vector<size_t>& indices) {
  CandidateSet out = with_capacity(indices.size());
  for (size_t i : indices)
    if (i < ids.size()) out.push(ids[i], scores[i]);
  *this = std::move(out);
}

util::Json to_json(const CandidateSet& c) {
  util::Json j = util::Json::object();
  j["ids"] = c.ids;
  util::Json scores = util::Json::array();
  for (float s : c.scores) scores.push_back(util::json_f32(s));
  j["scores"] = std::move(scores);
  return j;
}

util::Result<CandidateSet> candidate_set_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(util::json_read::expect_object(j, "struct CandidateSet"));
  QM_ASSIGN_OR_RETURN(const util::Json* ids, util::json_read::field(j, "ids"));
  QM_ASSIGN_OR_RETURN(const util::Json* scores, util::json_read::field(j, "scores"));
  QM_RETURN_IF_ERROR(util::json_read::expect_array(*ids, "a sequence"));
  QM_RETURN_IF_ERROR(util::json_read::expect_array(*scores, "a sequence"));
  CandidateSet c;
  for (const auto& v : *ids) {
    // Any element that is not an unsigned integer fails the whole read; no partial set is
    // returned.
    QM_ASSIGN_OR_RETURN(uint64_t id, util::json_read::as_unsigned(v, UINT64_MAX, "u64"));
    c.ids.push_back(id);
  }
  for (const auto& v : *scores) {
    QM_ASSIGN_OR_RETURN(double s, util::json_read::as_number(v));
    c.scores.push_back(static_cast<float>(s));
  }
  return c;
}

}  // namespace quelmar::core
