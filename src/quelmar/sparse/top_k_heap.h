// The bounded result heap shared by every top-k search of this folder. Its top is the worst entry: the
// lowest score, and among equal scores the largest id. When full, an offered entry replaces the top only
// if it scores higher, or scores the same with a smaller id, so ties at the k-th place keep smaller ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"

namespace quelmar::sparse {

struct ScoredDoc {
  uint64_t id = 0;
  float score = 0.0f;
};

class TopKHeap {
 public:
  explicit TopKHeap(size_t k) : k_(k) { entries_.reserve(k < 1024 ? k : 1024); }

  size_t k() const { return k_; }
  size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= k_; }
  const ScoredDoc& top() const { return entries_.front(); }
  // The score an entry must reach to enter: the top's score when full, -inf before.
  float threshold() const { return full() && k_ > 0 ? entries_.front().score : -std::numeric_limits<float>::infinity(); }

  // Returns true when the entry was kept.
  bool offer(uint64_t id, float score) {
    if (k_ == 0) return false;
    if (entries_.size() < k_) {
      entries_.push_back({id, score});
      sift_up(entries_.size() - 1);
      return true;
    }
    const ScoredDoc& t = entries_.front();
    if (score > t.score || (score == t.score && id < t.id)) {
      entries_.front() = {id, score};
      sift_down(0);
      return true;
    }
    return false;
  }

  const std::vector<ScoredDoc>& entries() const { return entries_; }
  std::vector<ScoredDoc> take() && { return std::move(entries_); }

 private:
  // a sits below b in the heap: a is better (higher score, or equal score and smaller id).
  static bool better(const ScoredDoc& a, const ScoredDoc& b) {
    return a.score > b.score || (a.score == b.score && a.id < b.id);
  }
  void sift_up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!better(entries_[parent], entries_[i])) break;
      std::swap(entries_[parent], entries_[i]);
      i = parent;
    }
  }
  void sift_down(size_t i) {
    const size_t n = entries_.size();
    for (;;) {
      const size_t l = 2 * i + 1, r = l + 1;
      size_t worst = i;
      if (l < n && better(entries_[worst], entries_[l])) worst = l;
      if (r < n && better(entries_[worst], entries_[r])) worst = r;
      if (worst == i) break;
      std::swap(entries_[worst], entries_[i]);
      i = worst;
    }
  }

  size_t k_;
  std::vector<ScoredDoc> entries_;
};

// The entries by score descending, equal scores by id ascending.
inline core::CandidateSet heap_entries_to_candidates(std::vector<ScoredDoc> entries) {
  core::CandidateSet out = core::CandidateSet::with_capacity(entries.size());
  for (const auto& e : entries) out.push(e.id, e.score);
  out.sort_by_score(true);
  return out;
}

}  // namespace quelmar::sparse
