// Columnar segments: one Parquet file per flushed or merged batch of documents, written once and never
// modified. This header is the Arrow-free face of the format for the layers above storage; the Arrow
// schema, conversions and batch streaming are in segment_arrow.h (storage-private).
//
// Arrow schema of a segment, fields in order:
//   "id"             UInt64, not null
//   "text"           Utf8, not null
//   one field per typed column, sorted by name (sorted_column_types), nullable:
//       text/json/uuid → Utf8, int → Int64, float → Float64, bool → Boolean, date → Date32,
//       timestamp → Timestamp(ms, no zone), vector → List<Float32> (child "item")
//   "metadata_json"  Utf8, nullable — the remaining metadata as a compact JSON object of strings
//   "embedding"      List<Float32> (child "item"), nullable
// Without typed columns the file has the four-field legacy layout (id, text, metadata_json, embedding).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/core/document.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

using core::Metadata;

struct ColumnarDoc {
  uint64_t id = 0;
  std::string text;
  Metadata metadata;
  std::optional<std::vector<float>> embedding;
  bool operator==(const ColumnarDoc&) const = default;
};

// Sorted by name (bytewise, stable); of equal names the first stays.
core::TypedColumns sorted_column_types(const core::TypedColumns& types);

// (typed values under the lower-cased key, remaining metadata with its keys as written).
std::pair<Metadata, Metadata> split_metadata_for_write(const Metadata& metadata, const core::TypedColumns& types);

// Writes `docs` as one segment file (parents created); zstd level 1 when `compression` is present and
// enabled. The file and its directory are fsynced before this returns. No staging file: the caller
// names a fresh segment and lists it in the manifest only after this succeeded.
util::Status write_segment_with_compression(const std::string& path, const std::vector<ColumnarDoc>& docs,
                                            const std::optional<core::CompressionConfig>& compression,
                                            const core::TypedColumns& column_types);

// All rows, with typed columns recovered from the file schema.
util::Result<std::vector<ColumnarDoc>> read_segment(const std::string& path);

// From the footer only.
util::Result<uint64_t> parquet_row_count(const std::string& path);
util::Result<bool> segment_uses_legacy_layout(const std::string& path);
// Whether a row holds a non-empty embedding; reads that column only.
util::Result<bool> segment_has_embeddings(const std::string& path);

// (min id, max id) over all rows; "missing id column", "segment has no ids".
util::Result<std::pair<uint64_t, uint64_t>> read_segment_id_bounds(const std::string& path);

// The documents whose id is in `ids`, in file order. With an id range whose width equals the file's row
// count, rows are addressed directly (row r holds id min + r); otherwise row groups are pruned by the
// id statistics.
util::Result<std::vector<ColumnarDoc>> read_segment_matching_ids(
    const std::string& path, const std::unordered_set<uint64_t>& ids,
    std::optional<std::pair<uint64_t, uint64_t>> id_range);

// (id, text) of every row in row order.
util::Result<std::vector<std::pair<uint64_t, std::string>>> read_segment_text_rows(const std::string& path);

// Streams (id, metadata) of every row in file order, batch by batch; a callback error ends the scan and
// is returned.
using IdMetadataCallback = std::function<util::Status(uint64_t id, const Metadata& metadata)>;
util::Status scan_segment_id_metadata(const std::string& path, const core::TypedColumns& column_types,
                                      const IdMetadataCallback& callback);
// The same with a callback that cannot fail.
template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&, uint64_t, const Metadata&>>
util::Status scan_segment_id_metadata(const std::string& path, const core::TypedColumns& column_types, F&& callback) {
  return scan_segment_id_metadata(path, column_types, IdMetadataCallback([&](uint64_t id, const Metadata& m) {
                                    callback(id, m);
                                    return util::Status::ok();
                                  }));
}

}  // namespace quelmar::storage
