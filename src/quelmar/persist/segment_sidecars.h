// The sidecar files of one segment: written from the segment's documents when it is flushed, rebuilt
// from the segment file later, deleted when a merge removes the segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/dense/turboquant.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

// The TurboQuant codec chosen by QUELMAR_VECTOR_CODEC ("turboquant_ip" / "turboquant_mse"; anything
// else: none) with QUELMAR_TURBOQUANT_BITS (0..255, default 3, clamped to 2..4), read at each call.
struct TurboQuantConfig {
  bool inner_product = false;
  uint8_t bits = 3;
  bool operator==(const TurboQuantConfig&) const = default;
};
std::optional<TurboQuantConfig> turboquant_config();

// A segment stores an empty list for a document without embedding when others in the batch have one; a
// zero-length embedding means none everywhere above the segment format.
std::optional<std::vector<float>> stored_embedding(std::optional<std::vector<float>> embedding);

// (smallest id, largest id) of the documents; (0, 0) for none.
std::pair<uint64_t, uint64_t> columnar_id_bounds(const std::vector<storage::ColumnarDoc>& docs);

// The (id, embedding) pairs of the documents that have a non-empty one, in order.
std::vector<dense::IdVector> columnar_vector_pairs(const std::vector<storage::ColumnarDoc>& docs);

// Absent when no document has an embedding or two embeddings differ in length.
std::optional<dense::VectorSnapshot> snapshot_for_columnar_vectors(const std::vector<storage::ColumnarDoc>& docs);
// Absent when there are no pairs or the quantized snapshot cannot be built.
std::optional<dense::QuantVectorSnapshot> snapshot_for_columnar_quant(const std::vector<storage::ColumnarDoc>& docs);

// Absent when there are no pairs or the TurboQuant snapshot (with the seeds derived from the pairs)
// cannot be built.
std::optional<dense::TurboQuantSnapshot> snapshot_for_columnar_turboquant(const std::vector<storage::ColumnarDoc>& docs,
                                                                          bool inner_product, uint8_t bits);

sparse::Bm25Snapshot bm25_snapshot_for_columnar(const std::vector<storage::ColumnarDoc>& docs,
                                                sparse::TokenizerKind kind);

// "{}.bm25.bin" (QBM3), then "{}.bm25.lex.bin" of the snapshot's terms; a failed QBM3 write leaves the
// lexicon unwritten.
util::Status save_segment_bm25_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                       const sparse::Bm25Snapshot& snapshot);
util::Status save_segment_vector_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                         const dense::VectorSnapshot& snapshot);
util::Status save_segment_quant_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                        const dense::QuantVectorSnapshot& snapshot);
util::Status save_segment_turboquant_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                             const dense::TurboQuantSnapshot& snapshot);

// Which of a segment's dense sidecars to write.
struct DenseSidecarWrite {
  bool overwrite = true;  // false: keep files that already exist (rebuilds never rewrite vector files)
};

// The segment's vector, scalar-quantized and (when configured) TurboQuant sidecars from its documents,
// each only when its snapshot exists. All files are durable when this returns.
util::Status write_segment_dense_sidecars(std::string_view db, std::string_view table, std::string_view segment,
                                          const std::vector<storage::ColumnarDoc>& docs, DenseSidecarWrite how);

// Deletes every per-segment sidecar of the segment that exists.
util::Status remove_segment_sidecars(std::string_view db, std::string_view table, std::string_view segment);

// Paths of every per-segment sidecar of the segment, in a fixed order (BM25, lexicon, vectors,
// scalar-quantized, TurboQuant).
std::vector<std::string> segment_sidecar_paths(std::string_view db, std::string_view table, std::string_view segment);

}  // namespace quelmar::persist
