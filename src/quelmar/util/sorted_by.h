// Lists that are usually already in key order (posting lists by document id, rows by id) are used as they
// are; only the rare unsorted one pays for a copy.
#pragma once

#include <algorithm>
#include <vector>

namespace quelmar::util {

// `items` when already in ascending order of `key`, else a stably sorted copy held in `scratch`.
template <typename T, typename Key>
const std::vector<T>& sorted_by(const std::vector<T>& items, std::vector<T>& scratch, Key key) {
  const auto less = [&key](const T& a, const T& b) { return key(a) < key(b); };
  if (std::is_sorted(items.begin(), items.end(), less)) return items;
  scratch = items;
  std::stable_sort(scratch.begin(), scratch.end(), less);
  return scratch;
}

}  // namespace quelmar::util
