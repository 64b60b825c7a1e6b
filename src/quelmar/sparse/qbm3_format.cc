/*
 * Encodes a BM25 snapshot into the QBM3 layout and reads such bytes back. The encoder sorts the
 * terms and builds the postings region first, so that each dictionary entry can record its
 * section's offset and length and the version byte can reflect whether any gap is wider than 32
 * bits. It then writes the header and dictionary and appends the region. Bm25Qbm3Meta::parse
 * indexes the dictionary without copying any term bytes. The block primitives (header read,
 * payload fit, usability, gap unpacking, tf reading) are applied one block at a time by
 * snapshot_from_qbm3 here and by the search cursors.
 */
#include "quelmar/sparse/qbm3_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include "quelmar/sparse/bm25_search.h"
#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "quelmar/util/sorted_by.h"

namespace quelmar::sparse {
namespace {

using util::load_f32_le;
using util::load_u16_le;
using util::load_u32_le;
using util::load_u64_le;

const uint8_t* ubytes(std::string_view b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// One term's postings section: count, block count, blocks. Sets *wide when a gap needs more than 32 bits
// (the file then has to be version 3).
void encode_section(const PostingList& list, float effective_avg, std::string& out, bool* wide) {
  util::LeWriter w(out);
  const size_t p = list.size();
  // Rounds up: 300 postings give 3 blocks of 128, 128 and 44.
  const size_t blocks = (p + kQbm3BlockPostings - 1) / kQbm3BlockPostings;
  w.u32(static_cast<uint32_t>(p));
  w.u32(static_cast<uint32_t>(blocks));
  uint64_t gaps[kQbm3BlockPostings];
  uint64_t prev = 0;
  for (size_t start = 0; start < p; start += kQbm3BlockPostings) {
    const size_t c = std::min(kQbm3BlockPostings, p - start);
    uint64_t max_gap = 0;
    float max_score = 0.0f;
    for (size_t i = 0; i < c; ++i) {
      const Posting& post = list[start + i];
      gaps[i] = post.doc_id - prev;
      prev = post.doc_id;
      max_gap = std::max(max_gap, gaps[i]);
      // The block maximum uses qbm3_tf_score's default parameters, which is why non-default
      // searches cannot rely on it.
      max_score = std::max(max_score, qbm3_tf_score(static_cast<float>(post.tf), effective_avg));
    }
    if (max_gap > std::numeric_limits<uint32_t>::max()) *wide = true;
    // bit_width(0) is 0, so a block whose gaps are all zero stores no gap bytes, and the reader
    // sets every id to the previous id.
    const unsigned width = static_cast<unsigned>(std::bit_width(max_gap));
    const size_t gap_bytes = (c * width + 7) / 8;
    w.u64(list[start + c - 1].doc_id);
    w.u32(static_cast<uint32_t>(c));
    w.f32(max_score);
    w.u8(static_cast<uint8_t>(width));
    w.u32(static_cast<uint32_t>(gap_bytes));
    // The frequency byte count is known only after the LEB128 values are written; this placeholder
    // is patched below.
    const size_t freq_len_pos = w.size();
    w.u32(0);
    // Gaps, least-significant bit first.
    const size_t gap_pos = out.size();
    // The gap bytes are zero-filled so that the bit writer can OR each piece into place.
    out.resize(gap_pos + gap_bytes, '\0');
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + gap_pos);
    size_t bit = 0;
    if (width > 0) {
      for (size_t i = 0; i < c; ++i) {
        uint64_t v = gaps[i];
        size_t b = bit;
        unsigned left = width;
        // Splits one gap across byte boundaries. For example, a 5-bit gap starting at bit 6 puts
        // its low 2 bits into the top of byte 0 and its other 3 bits into the bottom of byte 1.
        while (left > 0) {
          const unsigned off = static_cast<unsigned>(b & 7);
          const unsigned take = std::min(left, 8u - off);
          dst[b >> 3] |= static_cast<uint8_t>((v & ((1u << take) - 1)) << off);
          v >>= take;
          b += take;
          left -= take;
        }
        bit += width;
      }
    }
    const size_t freq_pos = out.size();
    for (size_t i = 0; i < c; ++i) {
      const uint32_t tf = list[start + i].tf;
      // A tf of 0 is stored the same way as a tf of 1, so it reads back as 1.
      w.leb128(tf == 0 ? 0 : tf - 1);
    }
    w.patch_u32(freq_len_pos, static_cast<uint32_t>(out.size() - freq_pos));
  }
}

// The file; *error tells why it would not read back as the snapshot (empty when it does): a postings
// region beyond the 4 GiB its u32 offsets reach.
std::string encode_qbm3_impl(const Bm25Snapshot& snapshot, std::string* error) {
  // Pointers to the map entries avoid copying the posting lists while the terms are sorted by byte
  // order, the order find's binary search expects.
  std::vector<const PostingsMap::value_type*> terms;
  terms.reserve(snapshot.postings.size());
  for (const auto& entry : snapshot.postings) terms.push_back(&entry);
  std::sort(terms.begin(), terms.end(), [](auto* a, auto* b) { return a->first < b->first; });

  const float effective_avg = effective_avg_len(snapshot.avg_doc_len);
  std::string region;
  struct Placed {
    uint32_t offset, length;
  };
  std::vector<Placed> placed;
  placed.reserve(terms.size());
  PostingList sorted;
  bool wide = false;
  for (const auto* entry : terms) {
    // The list is taken in doc_id order, as encode_section requires.
    const PostingList* list = &util::sorted_by(entry->second, sorted, [](const Posting& p) { return p.doc_id; });
    const size_t at = region.size();
    encode_section(*list, effective_avg, region, &wide);
    // These u32 casts wrap once the region passes 4 GiB, which is the case reported below.
    placed.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(region.size() - at)});
  }

  std::string out;
  util::LeWriter w(out);
  w.bytes(kQbm3Magic);
  // The version is known only now, after every section has set or left `wide`.
  w.u8(wide ? kQbm3WideVersion : kQbm3Version);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(snapshot.doc_count);
  w.f32(snapshot.avg_doc_len);
  w.u32(static_cast<uint32_t>(terms.size()));
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::string& term = terms[i]->first;
    const std::string_view cut = std::string_view(term).substr(0, kQbm3MaxTermBytes);
    const auto df_it = snapshot.doc_freqs.find(term);
    // Without a stored document frequency, the term's posting count stands in as its df.
    const uint32_t df =
        df_it != snapshot.doc_freqs.end() ? df_it->second : static_cast<uint32_t>(terms[i]->second.size());
    w.u16(static_cast<uint16_t>(cut.size()));
    w.bytes(cut);
    w.u32(df);
    w.u32(placed[i].offset);
    w.u32(placed[i].length);
  }
  // The bytes are still returned; only write_qbm3_file acts on the error.
  if (region.size() > std::numeric_limits<uint32_t>::max()) *error = "QBM3 postings region exceeds 4 GiB";
  out += region;
  return out;
}

}  // namespace

// Discards the error, so oversized snapshots still encode.
std::string encode_qbm3(const Bm25Snapshot& snapshot) {
  std::string error;
  return encode_qbm3_impl(snapshot, &error);
}

util::Status write_qbm3_file(const std::string& path, const Bm25Snapshot& snapshot) {
  std::string error;
  std::string bytes = encode_qbm3_impl(snapshot, &error);
  if (!error.empty()) return util::Status::error(error);
  return util::replace_file(path, bytes, "qbm3.tmp");
}


// Reads only the first 5 bytes and does not check whether the version is one this build reads.
std::optional<uint8_t> read_qbm3_version(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char head[5];
  in.read(head, sizeof head);
  if (in.gcount() != static_cast<std::streamsize>(sizeof head)) return std::nullopt;
  if (std::string_view(head, 4) != kQbm3Magic) return std::nullopt;
  return static_cast<uint8_t>(head[4]);
}

// Each bounds check compares a length against `size - pos`, and pos never passes size, so no
// subtraction wraps. Term entries keep offsets into `bytes`, which must outlive any later use of
// them. Postings offsets are not checked here; the readers check them.
util::Result<Bm25Qbm3Meta> Bm25Qbm3Meta::parse(std::string_view bytes) {
  if (bytes.size() < kQbm3HeaderSize || bytes.substr(0, 4) != kQbm3Magic) return util::err("invalid QBM3 magic");
  const uint8_t* p = ubytes(bytes);
  if (!qbm3_version_known(p[4])) {
    return util::err("unsupported QBM3 version " + std::to_string(p[4]) + " (expected " +
                     std::to_string(kQbm3Version) + " or " + std::to_string(kQbm3WideVersion) + ")");
  }
  Bm25Qbm3Meta meta;
  meta.version = p[4];
  meta.doc_count = load_u32_le(p + 8);
  meta.avg_doc_len = load_f32_le(p + 12);
  meta.term_count = load_u32_le(p + 16);
  // Each entry takes at least 14 bytes, which bounds the reservation by the file size.
  meta.terms.reserve(std::min<size_t>(meta.term_count, bytes.size() / 14));
  size_t pos = kQbm3HeaderSize;
  const size_t size = bytes.size();
  for (uint32_t i = 0; i < meta.term_count; ++i) {
    // A dictionary that ends before term_count entries is an error rather than a shorter
    // dictionary.
    if (size - pos < 2) return util::err("truncated QBM3 dict");
    const uint16_t n = load_u16_le(p + pos);
    pos += 2;
    // The term bytes plus three u32 fields must fit. For example, a 3-byte term needs 15 bytes
    // after its length field.
    if (size - pos < size_t{n} + 12) return util::err("truncated QBM3 dict entry");
    Qbm3TermEntry e;
    e.term_pos = pos;
    e.term_len = n;
    pos += n;
    e.doc_freq = load_u32_le(p + pos);
    e.postings_offset = load_u32_le(p + pos + 4);
    e.postings_len = load_u32_le(p + pos + 8);
    pos += 12;
    meta.terms.push_back(e);
  }
  meta.postings_start = pos;
  return meta;
}

// The dictionary must be in ascending byte order. Because string_view::compare uses the same byte
// ordering as the encoder's sort, lookups agree with what was written.
std::optional<size_t> Bm25Qbm3Meta::find(std::string_view bytes, std::string_view term) const {
  size_t lo = 0, hi = terms.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = this->term(bytes, mid).compare(term);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<Qbm3BlockHeader> read_qbm3_block_header(std::string_view bytes, size_t pos) {
  // Testing pos > size first keeps `size - pos` from wrapping.
  if (pos > bytes.size() || bytes.size() - pos < kQbm3BlockHeaderSize) return std::nullopt;
  const uint8_t* p = ubytes(bytes) + pos;
  Qbm3BlockHeader h;
  h.last_id = load_u64_le(p);
  h.count = load_u32_le(p + 8);
  h.max_score = load_f32_le(p + 12);
  h.width = p[16];
  h.gap_bytes = load_u32_le(p + 17);
  h.freq_bytes = load_u32_le(p + 21);
  return h;
}

void unpack_qbm3_ids(const uint8_t* gaps, size_t gap_bytes, unsigned width, size_t count, uint64_t prev,
                     uint64_t* ids) {
  // A width of 0 means every gap is 0, so every id equals prev.
  if (width == 0) {
    for (size_t i = 0; i < count; ++i) ids[i] = prev;
    return;
  }
  // A zero-padded copy lets every gap be read with one 8-byte load.
  const size_t needed = (count * width + 7) / 8;
  // If fewer than `needed` gap bytes are present, the missing ones read as zero.
  const size_t have = std::min(needed, gap_bytes);
  // 128 gaps of 64 bits take 1024 bytes, and 8 more bytes of padding cover the final 8-byte load.
  // A larger count uses the heap buffer.
  uint8_t local[kQbm3BlockPostings * 8 + 8];
  std::vector<uint8_t> heap_buf;
  uint8_t* buf = local;
  if (needed + 8 > sizeof local) {
    heap_buf.resize(needed + 8);
    buf = heap_buf.data();
  }
  std::memcpy(buf, gaps, have);
  std::memset(buf + have, 0, needed + 8 - have);
  // Shifting by 64 is undefined, so a full-width mask is built separately.
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  size_t bit = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned shift = static_cast<unsigned>(bit & 7);
    uint64_t value = load_u64_le(buf + (bit >> 3)) >> shift;
    // A gap wider than 56 bits may reach into a ninth byte.
    if (shift != 0 && width > 64 - shift) value |= uint64_t{buf[(bit >> 3) + 8]} << (64 - shift);
    // Ids accumulate modulo 2^64.
    prev += value & mask;
    ids[i] = prev;
    bit += width;
  }
}

bool read_qbm3_tfs(const uint8_t* freqs, size_t freq_bytes, size_t count, uint32_t* tfs) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // Every LEB128 value takes at least one byte.
  if (freq_bytes < count) return false;
  // Usual case: every tf below 129 is one byte.
  uint8_t any_high = 0;
  // If none of the first count bytes has its high bit set, each of them is a complete one-byte
  // value from 0 to 127, giving tfs of 1 to 128.
  for (size_t i = 0; i < count; ++i) any_high |= freqs[i];
  if ((any_high & 0x80) == 0) {
    for (size_t i = 0; i < count; ++i) tfs[i] = uint32_t{freqs[i]} + 1;
    return true;
  }
  const uint8_t* pos = freqs;
  const uint8_t* const end = freqs + freq_bytes;
  for (size_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (util::read_leb128(pos, end, value) != util::Leb128Read::ok) return false;
    // The result saturates: value + 1 would overflow u32 once value reaches 2^32 - 1.
    tfs[i] = value >= kMax ? kMax : static_cast<uint32_t>(value + 1);
  }
  return true;
}

util::Result<Bm25Snapshot> snapshot_from_qbm3(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(Bm25Qbm3Meta meta, Bm25Qbm3Meta::parse(bytes));
  if (meta.terms.size() < meta.term_count) return util::err("term index out of range");
  const uint8_t* p = ubytes(bytes);
  const size_t size = bytes.size();
  Bm25Snapshot s;
  s.doc_count = meta.doc_count;
  s.avg_doc_len = meta.avg_doc_len;
  std::vector<uint64_t> ids(kQbm3BlockPostings);
  std::vector<uint32_t> tfs(kQbm3BlockPostings);
  for (size_t t = 0; t < meta.terms.size(); ++t) {
    const Qbm3TermEntry& e = meta.terms[t];
    std::string term(meta.term(bytes, t));
    // insert_or_assign makes a later entry with the same term bytes (for instance two terms cut to
    // the same 65535 bytes) replace the earlier one, here and for the postings below.
    s.doc_freqs.insert_or_assign(term, e.doc_freq);
    const uint64_t section = uint64_t{meta.postings_start} + e.postings_offset;
    // The offset is summed in 64 bits so that a large offset cannot wrap a 32-bit size_t.
    if (section > size || size - section < 8) return util::err("truncated QBM3 postings");
    // The block count drives decoding; the stored posting count is not read.
    const uint32_t blocks = load_u32_le(p + section + 4);
    PostingList list;
    size_t pos = static_cast<size_t>(section) + 8;
    // Each block continues from the previous block's header last id, as the search cursors do, so both
    // readers see the same ids even in a damaged file.
    uint64_t prev = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
      const auto h = read_qbm3_block_header(bytes, pos);
      if (!h) return util::err("truncated QBM3 block header");
      if (!qbm3_payload_fits(size, pos, *h)) return util::err("truncated QBM3 block payload");
      // An unusable block ends the list quietly and keeps the postings decoded so far, whereas a
      // truncated block fails the whole decode.
      if (!qbm3_block_usable(*h, meta.max_gap_width())) break;
      const uint8_t* gaps = p + pos + kQbm3BlockHeaderSize;
      const uint8_t* freqs = gaps + h->gap_bytes;
      unpack_qbm3_ids(gaps, h->gap_bytes, h->width, h->count, prev, ids.data());
      if (!read_qbm3_tfs(freqs, h->freq_bytes, h->count, tfs.data())) return util::err("truncated QBM3 block payload");
      for (size_t i = 0; i < h->count; ++i) {
        list.push_back(Posting{ids[i], tfs[i]});
        // Document lengths are rebuilt as sums of term frequencies, saturating at u32 max.
        uint32_t& len = s.doc_lengths[ids[i]];
        const uint64_t sum = uint64_t{len} + tfs[i];
        len = sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(sum);
      }
      prev = h->last_id;
      pos += kQbm3BlockHeaderSize + h->payload_size();
    }
    s.postings.insert_or_assign(std::move(term), std::move(list));
  }
  return s;
}

}  // namespace quelmar::sparse
