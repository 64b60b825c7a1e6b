/*
 * Suggests a likely intended name for a misspelt one. edit_distance computes the Levenshtein
 * distance, closest_name keeps the nearest candidate within a length-based limit, and did_you_mean
 * formats that candidate as a message suffix.
 */
#include "quelmar/util/closest_name.h"

#include <algorithm>

namespace quelmar::util {

namespace {

// Levenshtein distance kept in one rolling row. Before each overwrite, `diagonal` holds the
// previous row's value at j-1. For example, "yr" against "year" gives 2.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> closest_name(std::string_view name, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const auto& c : candidates) {
    const size_t d = edit_distance(name, c);
    // Up to two edits, and at most half of the longer name: "yr" is "year", "id" is not "x".
    if (d == 0 || d > std::min<size_t>(2, std::max(name.size(), c.size()) / 2)) continue;
    // The strict comparison keeps the earliest candidate among equal distances.
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string did_you_mean(std::string_view name, const std::vector<std::string>& candidates) {
  const auto best = closest_name(name, candidates);
  return best ? " (did you mean '" + *best + "'?)" : std::string();
}

}  // namespace quelmar::util
