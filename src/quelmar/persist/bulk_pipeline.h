// Bulk batches written by a bounded pipeline: each batch becomes one segment, as a batch-by-batch load
// would make it, but the conversion, sorting and writing of the segment file and its BM25 sidecar run for
// several batches at once, while the commits (flush-log record, manifest entry) follow strictly in batch
// order. Ids, segment names and the manifest therefore come out exactly as the one-at-a-time load makes
// them, and a failing batch leaves the table as if only the batches before it had been loaded: later
// batches are not committed and the files they already wrote are removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/storage/arrow_ingest.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

struct BulkBatchHooks {
  // The first id of batch `i` (ids count from it for rows without an explicit id), given what the batch
  // yields. Called for the batches in order, one call at a time; an error stops the load before batch `i`.
  std::function<util::Result<uint64_t>(size_t i, const storage::BulkBatchPlan& plan)> first_id;
  // Batch `i` is committed with `written` documents (0 for a batch without a row to keep). Called in
  // batch order, one call at a time, possibly on another thread than the caller's.
  std::function<void(size_t i, uint64_t written)> committed;
};

struct BulkLoadOutcome {
  uint64_t written = 0;                       // documents of the committed batches
  util::Status error = util::Status::ok();    // the first failing batch's error, if any
};

// Writes `batches` (empty ones are skipped) into the table with the ingest flags of a bulk load, on
// `threads` threads with at most `2 * threads` batches in flight. Stops before the next batch when an
// interrupt is requested (the error is then util::interrupted_error()).
BulkLoadOutcome write_bulk_batches(std::string_view db, std::string_view table,
                                   const std::vector<storage::ArrowBatch>& batches, const BulkBatchHooks& hooks,
                                   size_t threads);

}  // namespace quelmar::persist
