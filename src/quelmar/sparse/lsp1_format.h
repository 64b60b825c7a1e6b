// LSP1: the learned sparse index of a table.
//
// Little-endian:
//   Header (16 bytes)
//     0  4  magic "LSP1"
//     4  1  version (1)
//     5  3  zero
//     8  4  doc_count u32
//    12  4  term count n u32
//   Dictionary (from offset 16), one entry per term number 0 .. n-1:
//     u16 byte length L, L bytes of UTF-8, u32 postings offset (relative to the postings region),
//     u32 postings length in bytes
//   Postings region (right after the dictionary), one section per term in number order:
//     u32 posting count c, then c times: id gap as unsigned LEB128 (at most 10 bytes; the id minus the
//     previous posting's id, the first minus 0, in 64-bit arithmetic), f32 weight
//   A term without postings has a 4-byte section with count 0.
#pragma once

#include <string>
#include <string_view>

#include "quelmar/sparse/sparse_weighted.h"
#include "quelmar/util/status.h"

namespace quelmar::sparse {

inline constexpr std::string_view kLsp1Magic = "LSP1";
inline constexpr uint8_t kLsp1Version = 1;

// Terms longer than 65535 bytes are stored cut to their first 65535 bytes.
std::string encode_lsp1(const SparseSnapshot& snapshot);
// Written through the staging sibling with extension "lsp1.tmp" and renamed into place.
util::Status write_lsp1_file(const std::string& path, const SparseSnapshot& snapshot);
util::Result<SparseSnapshot> snapshot_from_lsp1(std::string_view bytes);

}  // namespace quelmar::sparse
