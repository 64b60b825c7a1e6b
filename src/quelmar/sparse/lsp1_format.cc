/*
 * Encodes a SparseSnapshot as an LSP1 file and decodes one back. Encoding first builds the
 * postings region: one section per interned term number, holding a u32 count and doc-id-sorted
 * pairs of LEB128 gap and f32 weight. It then writes a 16-byte header and a dictionary of term
 * bytes with each section's offset and length, and appends the region. Decoding reads the
 * dictionary, bounds-checks and decodes each section, then re-interns the terms, merging postings
 * of terms that became equal when cut.
 */
#include "quelmar/sparse/lsp1_format.h"

#include <algorithm>
#include <limits>

#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "quelmar/util/sorted_by.h"
#include "quelmar/util/utf8_validate.h"

namespace quelmar::sparse {

namespace {

// The file with its u32 postings offsets; `fits` tells whether the postings region stayed within their
// range (4 GiB), without which the offsets would wrap.
std::string encode_lsp1_impl(const SparseSnapshot& snapshot, bool* fits) {
  const auto& terms = snapshot.interner.terms;
  std::string region;
  util::LeWriter rw(region);
  std::vector<std::pair<uint32_t, uint32_t>> placed;  // offset, length
  placed.reserve(terms.size());
  WeightedPostingList sorted;
  // Sections follow term-number order, and a term without postings still gets a 4-byte section
  // holding a zero count.
  for (uint32_t t = 0; t < terms.size(); ++t) {
    const size_t at = region.size();
    auto it = snapshot.postings.find(t);
    if (it == snapshot.postings.end()) {
      rw.u32(0);
    } else {
      const WeightedPostingList* list =
          &util::sorted_by(it->second, sorted, [](const WeightedPosting& p) { return p.doc_id; });
      rw.u32(static_cast<uint32_t>(list->size()));
      // Ids are delta-coded from 0 over the sorted list, so gaps are non-negative; ids 5, 7, 12
      // are written as 5, 2, 5.
      uint64_t prev = 0;
      for (const auto& p : *list) {
        rw.leb128(p.doc_id - prev);
        rw.f32(p.weight);
        prev = p.doc_id;
      }
    }
    // Offsets are relative to the region start and narrowed to u32; encode_lsp1 ignores fits,
    // while write_lsp1_file refuses to write when it is false.
    placed.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(region.size() - at));
  }
  std::string out;
  util::LeWriter w(out);
  w.bytes(kLsp1Magic);
  // Byte 4 is the version and bytes 5 to 7 are zero, which puts the doc count at offset 8 and the
  // term count at 12.
  w.u8(kLsp1Version);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(snapshot.doc_count);
  w.u32(static_cast<uint32_t>(terms.size()));
  for (uint32_t t = 0; t < terms.size(); ++t) {
    // Cut to 65535 bytes for the u16 length; the decoder merges terms that become equal this way.
    const std::string_view cut = std::string_view(terms[t]).substr(0, 65535);
    w.u16(static_cast<uint16_t>(cut.size()));
    w.bytes(cut);
    w.u32(placed[t].first);
    w.u32(placed[t].second);
  }
  *fits = region.size() <= std::numeric_limits<uint32_t>::max();
  out += region;
  return out;
}

}  // namespace

std::string encode_lsp1(const SparseSnapshot& snapshot) {
  bool fits;
  return encode_lsp1_impl(snapshot, &fits);
}

util::Status write_lsp1_file(const std::string& path, const SparseSnapshot& snapshot) {
  bool fits;
  std::string bytes = encode_lsp1_impl(snapshot, &fits);
  if (!fits) return util::Status::error("LSP1: postings region exceeds 4 GiB");
  return util::replace_file(path, bytes, "lsp1.tmp");
}

util::Result<SparseSnapshot> snapshot_from_lsp1(std::string_view bytes) {
  // 16 bytes is the fixed header of magic, version, padding, doc count and term count.
  if (bytes.size() < 16) return util::err("LSP1: file too small");
  if (bytes.substr(0, 4) != kLsp1Magic) return util::err("LSP1: bad magic");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (p[4] != kLsp1Version) return util::err("LSP1: unsupported version " + std::to_string(p[4]));
  const uint32_t doc_count = util::load_u32_le(p + 8);
  const uint32_t n = util::load_u32_le(p + 12);
  const size_t size = bytes.size();

  struct Entry {
    std::string_view term;
    uint32_t offset, length;
  };
  std::vector<Entry> dict;
  // An entry takes 2 length bytes plus 8 offset and length bytes, so the remaining size bounds the
  // reservation even for a huge n.
  dict.reserve(std::min<size_t>(n, (size - 16) / 10));  // an entry takes at least 10 bytes
  size_t pos = 16;
  for (uint32_t i = 0; i < n; ++i) {
    if (size - pos < 2) return util::err("LSP1: truncated dict (len)");
    const uint16_t len = util::load_u16_le(p + pos);
    pos += 2;
    // Checks the term bytes and the 8 offset and length bytes together before any of them are
    // read.
    if (size - pos < size_t{len} + 8) return util::err("LSP1: truncated dict (term)");
    const std::string_view term = bytes.substr(pos, len);
    // Any value returned by validate_utf8 marks the term invalid.
    if (util::validate_utf8(term)) return util::err("LSP1: invalid utf8 term");
    pos += len;
    dict.push_back({term, util::load_u32_le(p + pos), util::load_u32_le(p + pos + 4)});
    pos += 8;
  }
  // The region starts right after the last dictionary entry, and every entry's offset is relative
  // to it.
  const size_t region = pos;
  const size_t region_size = size - region;

  SparseSnapshot s;
  s.doc_count = doc_count;
  for (uint32_t t = 0; t < dict.size(); ++t) {
    const Entry& e = dict[t];
    // Summed in 64 bits so that offset plus length cannot wrap before the comparison.
    if (uint64_t{e.offset} + e.length > region_size) return util::err("LSP1: postings out of range");
    if (e.length < 4) return util::err("LSP1: postings count missing");
    const uint8_t* sec = p + region + e.offset;
    const uint8_t* end = sec + e.length;
    const uint32_t count = util::load_u32_le(sec);
    // A zero-count section adds no map entry, matching how the encoder writes terms without
    // postings.
    if (count == 0) continue;
    const uint8_t* q = sec + 4;
    WeightedPostingList list;
    // A posting takes at least 1 LEB128 byte plus a 4-byte weight, which caps the reservation by
    // the section length.
    list.reserve(std::min<size_t>(count, (e.length - 4) / 5));  // a posting takes at least 5 bytes
    uint64_t id = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t gap = 0;
      switch (util::read_leb128(q, end, gap)) {
        case util::Leb128Read::ok: break;
        case util::Leb128Read::truncated: return util::err("varbyte: unexpected end");
        case util::Leb128Read::too_long: return util::err("varbyte: overflow");
      }
      // q has already moved past the gap bytes, so 4 more bytes must remain inside this section
      // for the weight.
      if (end - q < 4) return util::err("LSP1: postings weight missing");
      id += gap;
      list.push_back({id, util::load_f32_le(q)});
      q += 4;
    }
    s.postings.emplace(t, std::move(list));
  }
  for (const auto& e : dict) s.interner.intern(e.term);
  // Distinct terms can only coincide when they were cut to the same first 65535 bytes; their postings
  // then belong to the one number the term gets.
  if (s.interner.terms.size() != dict.size()) {
    WeightedPostingsMap merged;
    for (uint32_t t = 0; t < dict.size(); ++t) {
      auto it = s.postings.find(t);
      if (it == s.postings.end()) continue;
      // ids.at gives the number the cut term received, and the postings of every dictionary entry
      // sharing that number are concatenated.
      auto& dst = merged[s.interner.ids.at(std::string(dict[t].term))];
      dst.insert(dst.end(), it->second.begin(), it->second.end());
    }
    for (auto& [num, list] : merged)
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.doc_id < b.doc_id; });
    s.postings = std::move(merged);
  }
  return s;
}

}  // namespace quelmar::sparse
