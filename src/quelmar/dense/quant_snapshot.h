// QuantVectorSnapshot: one byte per component with a per-vector minimum and step, stored as the QQM1
// index blob; tier-3 re-scoring decompresses only the vectors it needs.
//
// Root record (36 bytes, alignment 4, at the end of the payload):
//   0  dim     u32
//   4  ids     list of u64 (elements 8-aligned)
//   12 mins    list of f32, one per vector: its smallest component
//   20 scales  list of f32, one per vector: the quantization step
//   28 codes   list of bytes, dim per vector, row-major in the order of ids
// A file written here is: header, ids, mins, scales, codes, zero padding to a multiple of 4, root.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/util/status.h"

namespace quelmar::dense {

struct QuantVectorSnapshot {
  uint32_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<float> mins;
  std::vector<float> scales;
  std::vector<uint8_t> codes;

  // Errors: "empty quant snapshot", "vector dim must be > 0" (first vector empty), "embedding dim
  // mismatch for doc {id}". Codes are truncated toward zero, so a vector's largest component often gets
  // code 254.
  static util::Result<QuantVectorSnapshot> from_pairs(std::span<const IdVector> pairs);

  // The vector at position i (not a document id): component j = mins[i] + scales[i] * codes[i*dim + j].
  // "quant index out of range" when the stored codes, minima or steps do not reach position i.
  util::Result<std::vector<float>> decompress_vector(size_t i) const;

  bool operator==(const QuantVectorSnapshot&) const = default;
};

namespace quant {

// The smallest quantization step, 2^-23.
inline constexpr float kMinStep = 1.1920929e-07f;

util::Result<std::string> encode_snapshot(const QuantVectorSnapshot& snapshot);
// The container checks with magic QQM1, then archive validation.
util::Result<QuantVectorSnapshot> decode_snapshot(std::string_view bytes);
// The blob-writing procedure with magic QQM1.
util::Status write_snapshot_file(const std::string& path, const QuantVectorSnapshot& snapshot, bool durable = true);

}  // namespace quant
}  // namespace quelmar::dense
