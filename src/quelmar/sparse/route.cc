/*
 * Builds route entries from per-segment term lists, encodes them in the QBRT layout, and reads a
 * route file's bytes back for lookups. merge_lexicons_into_route produces the entries that
 * encode_route serializes and write_route_file stores. Bm25RouteView::open walks the entries once
 * to record their positions, and find_term and segments_for_query then binary-search that index
 * while borrowing the bytes, which must outlive the view.
 */
#include "quelmar/sparse/route.h"

#include <algorithm>
#include <map>

#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "quelmar/util/utf8_validate.h"

namespace quelmar::sparse {

std::vector<RouteEntry> merge_lexicons_into_route(
    const std::vector<std::pair<uint32_t, std::vector<std::string>>>& lexicons) {
  // std::map orders std::string keys through char_traits, which compares bytes as unsigned, so the
  // output is already in the ascending byte order the file needs. A term listed twice for one
  // segment gets that segment twice.
  std::map<std::string, std::vector<uint32_t>, std::less<>> by_term;
  for (const auto& [segment, terms] : lexicons) {
    for (const auto& t : terms) {
      auto it = by_term.find(t);
      if (it == by_term.end()) it = by_term.emplace(t, std::vector<uint32_t>{}).first;
      it->second.push_back(segment);
    }
  }
  std::vector<RouteEntry> out;
  out.reserve(by_term.size());
  for (auto& [term, segments] : by_term) out.push_back({term, std::move(segments)});
  return out;
}

std::string encode_route(const std::vector<RouteEntry>& entries) {
  std::string out;
  util::LeWriter w(out);
  // The 12-byte header is the magic, the version, three zero bytes and then the u32 entry count.
  w.bytes(kRouteMagic);
  w.u8(kRouteVersion);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    // Terms over 65535 bytes are cut so their length fits the u16, and lookups then compare
    // against the cut term.
    const std::string_view cut = std::string_view(e.term).substr(0, 65535);
    w.u16(static_cast<uint16_t>(cut.size()));
    w.bytes(cut);
    w.u32(static_cast<uint32_t>(e.segments.size()));
    for (uint32_t s : e.segments) w.u32(s);
  }
  return out;
}

util::Status write_route_file(const std::string& path, const std::vector<RouteEntry>& entries) {
  return util::replace_file(path, encode_route(entries), "route.tmp");
}

util::Result<Bm25RouteView> Bm25RouteView::open(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != kRouteMagic) return util::err("invalid QBRT magic");
  Bm25RouteView view;
  view.bytes_ = bytes;
  view.term_count_ = util::load_u32_le(bytes.data() + 8);
  const size_t size = bytes.size();
  size_t pos = 12;
  for (uint32_t i = 0; i < view.term_count_; ++i) {
    // Checks are written as size - pos so they cannot wrap around. A short entry ends the walk,
    // and it and every later entry stay out of entries_.
    if (size - pos < 2) break;  // "truncated route"
    const uint16_t len = util::load_u16_le(bytes.data() + pos);
    if (size - pos - 2 < len) break;  // "truncated route term"
    Entry e{pos + 2, len, pos + 2 + len, false};
    const size_t seg_pos = e.segments_pos;
    if (size - seg_pos >= 4) {
      const uint64_t count = util::load_u32_le(bytes.data() + seg_pos);
      // Dividing the remaining bytes by 4 avoids multiplying a damaged count. With count 3 and 8
      // bytes left, 8/4 = 2 < 3, so the entry is kept but marked incomplete.
      e.complete = (size - seg_pos - 4) / 4 >= count;
    }
    view.entries_.push_back(e);
    if (!e.complete) break;  // the next entry cannot be reached
    // The count is read again here. Since the entry is complete, the next pos lands at most at the
    // end of the file.
    pos = seg_pos + 4 + size_t{util::load_u32_le(bytes.data() + seg_pos)} * 4;
  }
  return view;
}

std::optional<std::vector<uint32_t>> Bm25RouteView::find_term(std::string_view term) const {
  // The search runs over the declared count, not entries_.size(), so a midpoint past the last
  // readable entry returns nothing instead of narrowing the range.
  size_t lo = 0, hi = term_count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (mid >= entries_.size()) return std::nullopt;  // unreachable past damage
    const Entry& e = entries_[mid];
    const std::string_view t = bytes_.substr(e.term_pos, e.term_len);
    if (util::validate_utf8(t)) return std::nullopt;
    const int c = t.compare(term);
    if (c == 0) {
      if (!e.complete) return std::nullopt;
      const uint32_t count = util::load_u32_le(bytes_.data() + e.segments_pos);
      std::vector<uint32_t> segments(count);
      for (uint32_t i = 0; i < count; ++i) segments[i] = util::load_u32_le(bytes_.data() + e.segments_pos + 4 + 4 * size_t{i});
      return segments;
    }
    // string_view compare orders bytes the same way the writer's map did.
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::vector<uint32_t> Bm25RouteView::segments_for_query(const std::vector<std::string>& terms) const {
  std::vector<uint32_t> out;
  for (const auto& t : terms) {
    const auto segments = find_term(t);
    if (!segments) continue;
    out.insert(out.end(), segments->begin(), segments->end());
  }
  // Sorting and then unique turn the concatenated lists into an ascending union. Terms that are
  // not found add nothing, so if no term matches the result is empty.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quelmar::sparse
