// The WAND loop shared by the in-memory searches (BM25 and learned sparse): cursors over id-sorted posting
// arrays, each with an upper bound of its term's contribution, kept in current-id order by a stable
// insertion sort; a document is scored only when the bounds of the cursors up to it can beat the k-th
// score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/gallop.h"
#include "quelmar/sparse/top_k_heap.h"

namespace quelmar::sparse {

template <typename P>
struct WandCursor {
  const P* data = nullptr;
  size_t len = 0;
  size_t pos = 0;
  float weight = 0.0f;
  float upper = 0.0f;
  bool required = false;  // a document without this term is never returned

  bool exhausted() const { return pos >= len; }
  // Sort key: past the end counts as the largest id.
  uint64_t key() const { return pos < len ? data[pos].doc_id : std::numeric_limits<uint64_t>::max(); }
  uint64_t doc() const { return data[pos].doc_id; }
  const P& posting() const { return data[pos]; }
  // First posting with id >= target; the current id must be below target.
  void advance_to(uint64_t target) {
    pos = gallop_lower_bound(pos, len, target, [this](size_t i) { return data[i].doc_id; });
  }
};

// Stable insertion sort by key.
template <typename T, typename Key>
void stable_insertion_sort(std::vector<T>& v, Key&& key) {
  for (size_t i = 1; i < v.size(); ++i) {
    const uint64_t k = key(v[i]);
    if (key(v[i - 1]) <= k) continue;
    T cur = v[i];
    size_t j = i;
    while (j > 0 && key(v[j - 1]) > k) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = cur;
  }
}

// Restores the stable order of `v` after the keys of its first `moved` entries grew (the rest still in
// order): each moved entry, from the last to the first, moves right past the entries now below it. The
// result equals a stable insertion sort of the whole list, at a cost proportional to the moves.
template <typename T, typename Key>
void resort_moved_prefix(std::vector<T>& v, size_t moved, Key&& key) {
  const size_t n = v.size();
  for (size_t i = moved; i-- > 0;) {
    const uint64_t k = key(v[i]);
    if (i + 1 >= n || key(v[i + 1]) >= k) continue;
    T cur = v[i];
    size_t j = i;
    while (j + 1 < n && key(v[j + 1]) < k) {
      v[j] = v[j + 1];
      ++j;
    }
    v[j] = cur;
  }
}

// Whether the cursors on d (the front of the order) include all `required` required ones.
template <typename P>
bool holds_required(const std::vector<WandCursor<P>>& cursors, uint64_t d, size_t required) {
  size_t found = 0;
  for (const auto& c : cursors) {
    if (c.exhausted() || c.doc() != d) break;
    found += c.required;
  }
  return found == required;
}

// Top k by WAND. `term_scorer(d)` gives, for a document about to be scored, a function from a cursor on d
// to that term's contribution; contributions are added in cursor order starting from 0. A document that
// lacks the term of a required cursor is passed over.
template <typename P, typename TermScorerFor>
core::CandidateSet wand_top_k(std::vector<WandCursor<P>> cursors, size_t k, TermScorerFor&& term_scorer) {
  TopKHeap heap(k);
  if (k == 0 || cursors.empty()) return heap_entries_to_candidates(std::move(heap).take());
  const auto by_id = [](const WandCursor<P>& c) { return c.key(); };
  stable_insertion_sort(cursors, by_id);
  size_t required = 0;
  for (const auto& c : cursors) required += c.required;
  float theta = -std::numeric_limits<float>::infinity();
  for (;;) {
    if (cursors.front().exhausted()) break;
    size_t pivot = cursors.size();
    float acc = 0.0f;
    for (size_t i = 0; i < cursors.size(); ++i) {
      if (cursors[i].exhausted()) break;
      acc += cursors[i].upper;
      if (acc > theta) {
        pivot = i;
        break;
      }
    }
    if (pivot == cursors.size()) break;
    const uint64_t d = cursors[pivot].doc();
    // Either step moves only the front of the order: the cursors on d, or those below d.
    size_t moved = 0;
    if (cursors.front().doc() == d && required > 0 && !holds_required(cursors, d, required)) {
      for (auto& c : cursors) {
        if (c.exhausted() || c.doc() != d) break;
        ++c.pos;
        ++moved;
      }
    } else if (cursors.front().doc() == d) {
      auto contribution = term_scorer(d);
      float score = 0.0f;
      for (auto& c : cursors) {
        if (c.exhausted() || c.doc() != d) break;
        score += contribution(c);
        ++c.pos;
        ++moved;
      }
      if (heap.offer(d, score) && heap.full()) theta = heap.top().score;
    } else {
      for (auto& c : cursors) {
        if (c.exhausted() || c.doc() >= d) break;
        c.advance_to(d);
        ++moved;
      }
    }
    resort_moved_prefix(cursors, moved, by_id);
  }
  return heap_entries_to_candidates(std::move(heap).take());
}

}  // namespace quelmar::sparse
