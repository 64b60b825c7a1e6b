// The end of a bulk load: the unsynced flush log made durable and retired, then every index built once
// from the segments written during the load, with progress in the index build status so that an
// interrupted build blocks queries until it is resumed. Only segments without a current BM25 sidecar
// are rebuilt, so a resume does not redo finished work.
#pragma once

#include <cstdint>
#include <string_view>

#include "quelmar/index/corpus_store.h"
#include "quelmar/storage/compaction.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// One more than the largest id the manifest records for a segment with rows; 0 without a manifest. A
// segment-only table's documents never enter memory, so only this knows which ids are taken.
util::Result<uint64_t> table_next_id_on_disk(std::string_view db, std::string_view table);
// The same from a manifest at hand.
uint64_t next_id_after(const storage::TableManifestFile& manifest);

// Syncs the flush log, then (for a table with a manifest) checkpoints against the listed segments.
// Whether a checkpoint was written.
util::Result<bool> finalize_bulk_wal(std::string_view db, std::string_view table);

// Phases "segment_bm25" (per-segment sidecars), then for "merged" tables, with `table_level`,
// "reload_texts" (texts and metadata into the corpus), then "merge_bm25" (the corpus's indexes restored
// from the sidecars, the vector graphs built from the documents) and "table_indexes" (table-wide files);
// "segment_only" tables get the route file instead. Each step shows in util::current_step(). Ends "ready";
// a stop request ends it "building" with the stopped mark (util::interrupted_error() returned), any other
// failing step leaves "failed" with its message and returns its error.
util::Status finalize_bulk_table_indexes(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                         uint32_t partitions, storage::StorageCaches* caches, bool table_level);

// Table-level compaction passes with `policy` until one merges nothing, then passes with the minimum
// merge width and tier threshold lowered to 2 until one merges nothing or one segment is left. A table
// that had a route file gets it rebuilt when something was merged, since merges move segment numbers.
util::Status compact_after_bulk_load(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                     const storage::CompactPolicy& policy, storage::StorageCaches* caches);

}  // namespace quelmar::persist
