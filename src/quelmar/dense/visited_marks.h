// Visited flags of a graph walk, reused across the walks of one thread: a node is marked when its entry
// equals the current epoch, so starting a walk costs an increment instead of clearing n flags.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelmar::dense {

class VisitedMarks {
 public:
  // Forgets every mark and makes room for nodes below n.
  void begin(size_t n) {
    if (marks_.size() < n) marks_.resize(n, 0);
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }
  // True when the node was not marked yet; marks it.
  bool visit(uint32_t node) {
    if (marks_[node] == epoch_) return false;
    marks_[node] = epoch_;
    return true;
  }
  bool marked(uint32_t node) const { return marks_[node] == epoch_; }

 private:
  std::vector<uint32_t> marks_;
  uint32_t epoch_ = 0;
};

// The calling thread's marks for the lifetime of the scope; a walk started inside another walk on the
// same thread (a scorer that searches) gets marks of its own instead.
class VisitedScope {
 public:
  explicit VisitedScope(size_t n) {
    thread_local VisitedMarks marks;
    thread_local bool busy = false;
    if (!busy) {
      busy = true;
      busy_ = &busy;
      marks_ = &marks;
    } else {
      marks_ = &own_;
    }
    marks_->begin(n);
  }
  ~VisitedScope() {
    if (busy_) *busy_ = false;
  }
  VisitedScope(const VisitedScope&) = delete;
  VisitedScope& operator=(const VisitedScope&) = delete;
  VisitedMarks& operator*() { return *marks_; }
  VisitedMarks* operator->() { return marks_; }

 private:
  VisitedMarks own_;
  VisitedMarks* marks_ = nullptr;
  bool* busy_ = nullptr;
};

}  // namespace quelmar::dense
