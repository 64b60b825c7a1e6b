// QBRT: for a table split into segments, which segments hold each term. A query visits only the segments
// its terms route to.
//
// Little-endian:
//   0  4  magic "QBRT"
//   4  1  version (1)
//   5  3  zero
//   8  4  term count n, u32
//  12  …  n entries in ascending byte order of the term: u16 term byte length L (cut to 65535), L bytes of
//         UTF-8, u32 segment count m, m u32 segment numbers (positions in the table's segment list, in
//         the order the segments were supplied)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::sparse {

inline constexpr std::string_view kRouteMagic = "QBRT";
inline constexpr uint8_t kRouteVersion = 1;

struct RouteEntry {
  std::string term;
  std::vector<uint32_t> segments;
  bool operator==(const RouteEntry&) const = default;
};

// For each (segment, its terms) in order, the segment is appended to each of its terms' lists; the result
// is in ascending term order.
std::vector<RouteEntry> merge_lexicons_into_route(
    const std::vector<std::pair<uint32_t, std::vector<std::string>>>& lexicons);

std::string encode_route(const std::vector<RouteEntry>& entries);
// Written through the staging sibling with extension "route.tmp" and renamed into place.
util::Status write_route_file(const std::string& path, const std::vector<RouteEntry>& entries);

// Lookups over a route file's bytes (usually a shared mapping). Entries have variable length, so opening
// walks them once and keeps their positions; lookups then binary-search. A damaged entry, and every entry
// after it, reads as absent: a damaged route can only lose segments, never add wrong ones.
class Bm25RouteView {
 public:
  static util::Result<Bm25RouteView> open(std::string_view bytes);

  // The entry's segment numbers; nothing when the term is absent or its entry is unreadable.
  std::optional<std::vector<uint32_t>> find_term(std::string_view term) const;
  // The union of the terms' segments, ascending.
  std::vector<uint32_t> segments_for_query(const std::vector<std::string>& terms) const;

  uint32_t term_count() const { return term_count_; }

 private:
  struct Entry {
    size_t term_pos;
    uint16_t term_len;
    size_t segments_pos;  // the u32 count, followed by the numbers
    bool complete;        // the count and every number are within the file
  };
  std::string_view bytes_;
  uint32_t term_count_ = 0;
  // Entries whose term is readable, in file order; lookups past the last one see damage.
  std::vector<Entry> entries_;
};

}  // namespace quelmar::sparse
