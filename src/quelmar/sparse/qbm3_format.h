// QBM3: a BM25 snapshot persisted for in-place search.
//
// All integers little-endian, no padding.
//
//   Header (20 bytes)
//     0  4  magic "QBM3"
//     4  1  version (2, or 3 when a gap needs more than 32 bits)
//     5  3  zero
//     8  4  doc_count u32
//    12  4  avg_doc_len f32
//    16  4  term count u32
//   Dictionary (from offset 20), one entry per term in ascending byte order of the term:
//     u16 n, n term bytes (cut to 65535), u32 document frequency, u32 postings offset (relative to the
//     postings region), u32 postings length in bytes
//   Postings region (right after the dictionary), one section per term in dictionary order:
//     u32 posting count P, u32 block count B = ceil(P / 128), B blocks
//   Block (up to 128 postings in ascending id order):
//     u64 last id, u32 count c, f32 block maximum score, u8 gap width w, u32 gap bytes G,
//     u32 frequency bytes T, G bytes of c w-bit gaps packed least-significant bit first,
//     T bytes of (tf - 1) as unsigned LEB128 per posting
//   A gap is an id minus the previous id (the previous block's last id for a block's first posting, 0 at
//   the start); readers add gaps in 64 bits to the previous block's header last id. Version 2 holds gaps
//   below 2^32 (w <= 32); version 3, written only for a snapshot with a gap of 2^32 or more (ids as 64-bit
//   hashes), differs in nothing but allowing w up to 64, so files of other snapshots keep version 2 bytes.
//   A block whose count is 0 or above 128, or whose width is above its version's limit, ends its term's
//   list.
//   The block maximum is max over the block of s(tf), the frequency part of BM25 with k1 = 1.2, b = 0.75
//   and the document length replaced by tf (see qbm3_tf_score).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/util/status.h"

namespace quelmar::sparse {

inline constexpr std::string_view kQbm3Magic = "QBM3";
inline constexpr uint8_t kQbm3Version = 2;      // gaps below 2^32
inline constexpr uint8_t kQbm3WideVersion = 3;  // gaps of up to 64 bits
inline constexpr size_t kQbm3HeaderSize = 20;
inline constexpr size_t kQbm3BlockPostings = 128;
inline constexpr size_t kQbm3BlockHeaderSize = 25;
inline constexpr size_t kQbm3MaxTermBytes = 65535;

// The BM25 parameters a search scores with. The block maxima in the file are those of the defaults.
struct Bm25Params {
  float k1 = kBm25K1;
  float b = kBm25B;
  bool is_default() const { return k1 == kBm25K1 && b == kBm25B; }
};

// s(tf) = (tf * (k1 + 1)) / ((((tf * b) / L) + (1 - b)) * k1 + tf), in 32-bit float in this order, where L
// is the effective average length (effective_avg_len). With the defaults that is
// (tf * 2.2) / ((((tf * 0.75) / L) + 0.25) * 1.2 + tf), bit for bit.
inline float qbm3_tf_score(float tf, float effective_avg, const Bm25Params& p = {}) {
  return (tf * (p.k1 + 1.0f)) / ((((tf * p.b) / effective_avg) + (1.0f - p.b)) * p.k1 + tf);
}
static_assert(kBm25K1 + 1.0f == 2.2f && 1.0f - kBm25B == 0.25f, "the default scores keep the stored bits");

// A bound on s(tf) over every tf, for block bounds under parameters other than the defaults: with k1 >= 0
// and 0 <= b <= 1, s rises with tf towards (k1 + 1) / (b * k1 / L + 1); the slack covers rounding. Other
// parameters give no bound (infinity), so nothing is skipped.
inline float qbm3_tf_bound(float effective_avg, const Bm25Params& p) {
  if (!(p.k1 >= 0.0f) || !(p.b >= 0.0f) || !(p.b <= 1.0f) || !std::isfinite(p.k1))
    return std::numeric_limits<float>::infinity();
  return (p.k1 + 1.0f) / ((p.b * p.k1) / effective_avg + 1.0f) * 1.001f;
}

// Whether a reader of this build reads files of `version`.
inline bool qbm3_version_known(uint8_t version) { return version == kQbm3Version || version == kQbm3WideVersion; }
// The widest gap a block of `version` may hold.
inline unsigned qbm3_max_gap_width(uint8_t version) { return version == kQbm3WideVersion ? 64 : 32; }

// Never fails; a snapshot that write_qbm3_file refuses encodes to bytes that do not read back as it.
std::string encode_qbm3(const Bm25Snapshot& snapshot);
// Written through the staging sibling "<path minus extension>.qbm3.tmp" and renamed into place.
util::Status write_qbm3_file(const std::string& path, const Bm25Snapshot& snapshot);
// The version byte when the file opens, has 5 bytes or more and starts with the magic; else nothing.
std::optional<uint8_t> read_qbm3_version(const std::string& path);

struct Qbm3TermEntry {
  size_t term_pos = 0;  // position of the term bytes in the file
  uint16_t term_len = 0;
  uint32_t doc_freq = 0;
  uint32_t postings_offset = 0;
  uint32_t postings_len = 0;
};

struct Bm25Qbm3Meta {
  std::vector<Qbm3TermEntry> terms;
  size_t postings_start = 0;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  uint32_t term_count = 0;
  uint8_t version = kQbm3Version;

  unsigned max_gap_width() const { return qbm3_max_gap_width(version); }

  static util::Result<Bm25Qbm3Meta> parse(std::string_view bytes);

  std::string_view term(std::string_view bytes, size_t i) const {
    return bytes.substr(terms[i].term_pos, terms[i].term_len);
  }
  // Dictionary position of `term` by binary search on term bytes; nothing when absent.
  std::optional<size_t> find(std::string_view bytes, std::string_view term) const;
};

// The whole file decoded back into a snapshot; document lengths become the sums of the stored term
// frequencies.
util::Result<Bm25Snapshot> snapshot_from_qbm3(std::string_view bytes);

// ---- Block-level primitives shared by the decoder and the search cursors ----

struct Qbm3BlockHeader {
  uint64_t last_id = 0;
  uint32_t count = 0;
  float max_score = 0.0f;
  uint8_t width = 0;
  uint32_t gap_bytes = 0;
  uint32_t freq_bytes = 0;

  size_t payload_size() const { return size_t{gap_bytes} + size_t{freq_bytes}; }
};

// A block a reader may decode: 1 to 128 postings of gaps at most `max_width` bits wide (the file version's
// limit). Any other block ends its term's list, so no reader decodes past the 128-entry block buffers or
// leaves them unset.
inline bool qbm3_block_usable(const Qbm3BlockHeader& h, unsigned max_width) {
  return h.count >= 1 && h.count <= kQbm3BlockPostings && h.width <= max_width;
}

// The block header at `pos`; nothing when its 25 bytes are not all in `bytes`.
std::optional<Qbm3BlockHeader> read_qbm3_block_header(std::string_view bytes, size_t pos);
// True when the block's payload (G + T bytes after its header) lies within `size` bytes.
inline bool qbm3_payload_fits(size_t size, size_t pos, const Qbm3BlockHeader& h) {
  const size_t start = pos + kQbm3BlockHeaderSize;
  return start <= size && h.payload_size() <= size - start;
}

// Unpacks c gaps of w bits (w <= 64) from the G gap bytes (bytes past G read as zero) and adds them in
// order to `prev` in 64-bit arithmetic, writing ids[0..c).
void unpack_qbm3_ids(const uint8_t* gaps, size_t gap_bytes, unsigned width, size_t count, uint64_t prev,
                     uint64_t* ids);
// Reads c LEB128 values (tf - 1) from the T frequency bytes into tfs[0..c) as tf = value + 1 (a value of
// 2^32 - 1 or more gives 2^32 - 1). False when the bytes run out first.
bool read_qbm3_tfs(const uint8_t* freqs, size_t freq_bytes, size_t count, uint32_t* tfs);

}  // namespace quelmar::sparse
