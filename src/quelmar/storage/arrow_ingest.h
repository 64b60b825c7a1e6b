// Arrow record batches handed in by a caller, converted into documents: `IngestDoc`s for an ordinary add
// and `ColumnarDoc`s with ids for a bulk load. Arrow types stay behind this header: the binding passes
// the C stream it received and gets opaque batches back.
//
// Column roles by exact name: "text" (Utf8/LargeUtf8, required), "id" (bulk only), "embedding" (else
// "vector"); every other column is one metadata field. Metadata values: strings as they are, integers in
// decimal, floats in their shortest plain decimal text, bools as 1/0, dates and timestamps as ISO-8601
// text, lists, structs and maps as JSON text; a null gives no entry. A column of any other type is refused
// (a wrong-type error naming the column and its type) before a row is converted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/core/document.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/status.h"

struct ArrowArrayStream;  // the Arrow C stream interface

namespace arrow {
class RecordBatch;
}

namespace quelmar::storage {

// One record batch; the column buffers are shared, never copied.
struct ArrowBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  int64_t num_rows() const;
};

// Reads every batch of a C stream (the stream is consumed and released) and validates each one, so
// that malformed buffers are rejected before any conversion reads them.
util::Result<std::vector<ArrowBatch>> import_arrow_stream(ArrowArrayStream* stream);

// The end of the error of an embedding value that a 32-bit float cannot hold (callers raise it as an
// overflow rather than as malformed input).
inline constexpr std::string_view kFloatOutOfRange = "outside the range of a 32-bit float";

// Ordinary add: all batches, in order. Rows with an empty text are skipped; "missing text at row {}";
// an embedding value beyond the float range fails with kFloatOutOfRange.
util::Result<std::vector<core::IngestDoc>> ingest_pytable(const std::vector<ArrowBatch>& batches);

// Every declared metadata field of every stored row (non-empty text) holds a value of its declared type;
// else an invalid-argument error naming the row (counted over all batches) and the field.
util::Status check_declared_metadata(const std::vector<ArrowBatch>& batches, const core::TypedColumns& types);

// Bulk load of one batch: ids from the "id" column when the batch has one (explicit_batch_ids), otherwise
// counted from `first_id`.
util::Result<std::vector<ColumnarDoc>> record_batch_to_columnar(const ArrowBatch& batch, uint64_t first_id);

// What a bulk batch will yield, found without converting it: the rows kept (non-empty text) and, when
// the batch has an "id" column, the largest of their ids. Fails exactly where record_batch_to_columnar
// would, with its message.
struct BulkBatchPlan {
  uint64_t kept = 0;
  std::optional<uint64_t> max_explicit_id;
};
util::Result<BulkBatchPlan> plan_bulk_batch(const ArrowBatch& batch);

// The ids of the "id" column for the rows a bulk load keeps (those with a non-empty text), in row order;
// empty without the column. Every such id must be present, non-negative and below 2^64 - 1:
// "id column: null id at row {}", "id column: negative id {} at row {}", "id column: id {} at row {} is
// out of range", "id column: '{}' at row {} is not an unsigned integer", "id column: unsupported type {}".
util::Result<std::vector<uint64_t>> explicit_batch_ids(const ArrowBatch& batch);

}  // namespace quelmar::storage
