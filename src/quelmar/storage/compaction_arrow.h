// Batch-level helpers of the streaming merge (storage-private: Arrow types).
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>

#include "quelmar/storage/tombstones.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

// Exactly the schema's fields in its order; a missing column is "merge: source batch missing column
// '{}'", a failed cast "merge: cast column '{}': {}".
util::Result<std::shared_ptr<arrow::RecordBatch>> cast_batch_to_canonical(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                          const std::shared_ptr<arrow::Schema>& schema);

// The batch without its deleted rows; nothing when no row is deleted (use the batch unchanged). The ids
// of the rows left out are added to `dropped` when given.
util::Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> filter_batch_by_deleted(
    const std::shared_ptr<arrow::RecordBatch>& batch, const TombstoneSet& deleted, TombstoneSet* dropped = nullptr);

std::optional<uint64_t> batch_min_id(const arrow::RecordBatch& batch);
std::optional<uint64_t> batch_max_id(const arrow::RecordBatch& batch);

}  // namespace quelmar::storage
