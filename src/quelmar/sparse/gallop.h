// Galloping search used by every cursor that skips forward in a sorted list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelmar::sparse {

// The first index in (lo, n) whose key is >= target, or n when none, for keys that never decrease and
// key(lo) < target. Probes lo+1, lo+1+2, lo+1+2+4, ... while the key is below target, then binary-searches
// the last bracket, so skipping m entries costs O(log m).
template <typename KeyAt>
size_t gallop_lower_bound(size_t lo, size_t n, uint64_t target, KeyAt&& key) {
  size_t step = 1;
  size_t probe = lo + 1;
  while (probe < n && key(probe) < target) {
    lo = probe;
    step <<= 1;
    probe = lo + step;
  }
  size_t hi = probe < n ? probe : n;
  size_t first = lo + 1;
  while (first < hi) {
    const size_t mid = first + (hi - first) / 2;
    if (key(mid) < target) {
      first = mid + 1;
    } else {
      hi = mid;
    }
  }
  return first;
}

}  // namespace quelmar::sparse
