// TurboQuantSnapshot: a segment's embeddings in 1 to 4 bits per component, stored as the QTQ1 index blob.
// Each vector is rotated (random signs, normalized Walsh-Hadamard transform), scaled by its root mean
// square, and each component replaced by the nearest level of a Gaussian quantizer. In inner-product mode
// one bit goes to the signs of the quantization residual, projected on a second random sign vector.
// Queries stay in 32-bit floats and are compared with the codes by asymmetric distance (ADC).
//
// Root record (72 bytes, alignment 8):
//   0  ip_mode u8 (0 or 1)    1 mse_bits u8    2 two zero bytes
//   4  dim u32                8 padded_dim u32 12 four zero bytes
//   16 rotation_seed u64      24 sign_seed u64
//   32 scales          list of f32
//   40 residual_scales list of f32
//   48 ids             list of u64 (elements 8-aligned)
//   56 codes           list of bytes: codes_byte_len(padded_dim, mse_bits) per vector
//   64 residual_signs  list of bytes: ceil(padded_dim / 8) per vector in inner-product mode, else empty
// The payload holds the five lists' elements in that order, then the root.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/util/status.h"

namespace quelmar::dense {

struct TurboQuantSnapshot {
  bool ip_mode = false;
  uint8_t mse_bits = 0;     // requested bits, minus 1 in inner-product mode
  uint32_t dim = 0;
  uint32_t padded_dim = 0;  // smallest power of two >= dim
  uint64_t rotation_seed = 0;
  uint64_t sign_seed = 0;
  std::vector<float> scales;
  std::vector<float> residual_scales;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> residual_signs;

  // Checks in order: "empty turboquant snapshot", "turboquant bits must be 1..=4", "vector dim must be
  // > 0" (first vector empty), "Ip mode requires bits >= 2", "embedding dim mismatch for doc {id}".
  static util::Result<TurboQuantSnapshot> from_pairs(std::span<const IdVector> pairs, bool ip_mode, uint8_t bits,
                                                     uint64_t rotation_seed, uint64_t sign_seed);

  size_t size() const { return ids.size(); }
  size_t code_bytes_per_vector() const;
  size_t sign_bytes_per_vector() const;

  // Whether the widths and list lengths let every vector be scored; a decoded snapshot is checked so.
  util::Status check() const;

  // The first min(query.size(), dim) components, zero-extended to padded_dim and rotated.
  std::vector<float> rotate_query(std::span<const float> query) const;

  // The estimated dot product of the query (as rotated by rotate_query) with vector v < size().
  float adc_dot(std::span<const float> rotated_query, size_t v) const;

  bool operator==(const TurboQuantSnapshot&) const = default;
};

namespace turboquant {

struct Seeds {
  uint64_t rotation_seed;
  uint64_t sign_seed;
};

// The seeds the system derives from a segment's pairs: h = h * 0x9E37 + id over the ids in order;
// rotation seed h | 1, sign seed (h rotated right by 47) | 1.
Seeds seeds_for(std::span<const IdVector> pairs);

// QUELMAR_TQ_RERANK_FACTOR: unsigned decimal (optional "+"); unset or unparsable gives 4; 0 and 1 give 1.
size_t rerank_factor();

util::Result<std::string> encode_snapshot(const TurboQuantSnapshot& snapshot);
// The container checks with magic QTQ1, archive validation, then check().
util::Result<TurboQuantSnapshot> decode_snapshot(std::string_view bytes);
// The blob-writing procedure with magic QTQ1.
util::Status write_snapshot_file(const std::string& path, const TurboQuantSnapshot& snapshot, bool durable = true);

// Walks `graph` with ADC scores (nodes whose id has no vector in `snapshot` score -inf), keeping
// max(k * max(factor, 1), k) candidates; with `raw` vectors the candidates found there are re-scored with
// the exact dot product and re-sorted (stable, best first). At most k results.
core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   const VectorSnapshot* raw, std::span<const float> query, size_t k,
                                   size_t factor);

}  // namespace turboquant
}  // namespace quelmar::dense
