// VectorSnapshot: the raw embeddings of a table or segment, stored as the QVM1 index blob.
//
// Root record (20 bytes, alignment 4, at the end of the payload):
//   0  dim      u32
//   4  ids      list of u64 (elements 8-aligned)
//   12 vectors  list of f32, the vectors of `ids` in order, `dim` components each, row-major
// A file written here is: 8-byte blob header, ids, vector components, root.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::dense {

using IdVector = std::pair<uint64_t, std::vector<float>>;

struct VectorSnapshot {
  uint32_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<float> vectors;

  // "vector dim must be > 0" for dim 0; "embedding dim mismatch for doc {id}" for the first vector of
  // another length. Otherwise ids and vectors in input order.
  static util::Result<VectorSnapshot> from_pairs(uint32_t dim, std::span<const IdVector> pairs);

  // Whether `vectors` holds a full vector for every id (a decoded snapshot need not).
  bool is_complete() const;

  // Vector i (components i * dim .. i * dim + dim - 1); requires is_complete() and i < ids.size().
  std::span<const float> vector(size_t i) const { return {vectors.data() + i * dim, dim}; }

  // Id -> vector; a repeated id keeps its later vector. An incomplete snapshot is an error.
  util::Result<std::unordered_map<uint64_t, std::vector<float>>> to_map() const;

  // Id -> position of its vector, with the same rule for repeated ids; an incomplete snapshot is an error.
  util::Result<std::unordered_map<uint64_t, size_t>> positions() const;

  bool operator==(const VectorSnapshot&) const = default;
};

namespace vector_snapshot {

util::Result<std::string> encode_snapshot(const VectorSnapshot& snapshot);
// The container checks of index_blob.h with magic QVM1, then archive validation.
util::Result<VectorSnapshot> decode_snapshot(std::string_view bytes);
// The blob-writing procedure with magic QVM1.
util::Status write_snapshot_file(const std::string& path, const VectorSnapshot& snapshot, bool durable = true);

}  // namespace vector_snapshot
}  // namespace quelmar::dense
