// Flushing: the documents added since the last flush become one new segment with its sidecars, a
// flush-log record and a manifest entry, written in an order that survives a crash at any instant:
//
//   1. segment file (fsynced)        — unlisted, unlogged: ignored by readers, overwritten by the next flush
//   2. BM25 and vector sidecars (fsynced)
//   3. flush-log record (fsynced unless the log is unsynced)
//                                    — logged, unlisted: the next load's log replay lists the segment
//   4. manifest save                 — the commit: the segment is listed
//   5. tombstones (an upsert only)   — the documents the batch replaces are deleted; until then the log
//                                      record names them, and a replay deletes them
//   6. checkpoint                    — the flush log is retired
//
// An ordinary add does not rewrite the table-wide index files (BM25, vectors, graphs, DiskANN): they are
// derived from the segments, and rewriting them made every add cost the table's size. Before the first
// such add, an empty "owed" mark is written durably beside them; close, a compaction or index build
// writes the files from memory and removes the mark, and a load that finds the mark (or flush records,
// from a flush the process did not finish) rebuilds the indexes instead of reading those files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/storage/arrow_ingest.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// The stored form of a document: its id, text, metadata and embedding (learned-sparse weights and the
// in-memory segment are not stored).
storage::ColumnarDoc ingest_to_columnar(uint64_t id, const core::StoredDoc& doc);

// The commit of an ordinary add: steps 1 to 5 above. An error means the batch is not listed (except
// when the manifest save fails after the log record: the next load's replay then lists it).
// `replaces`: ids of stored documents the batch replaces (an upsert). The log record names them, which
// makes the delete and the add one durable step; they are tombstoned after the manifest save, and the
// log is never retired before they are (a replay tombstones them).
util::Result<std::string> commit_batch(std::string_view db, std::string_view table,
                                       const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                                       const core::IngestFlags& flags, const std::vector<uint64_t>& replaces = {});

// The work after the commit of an ordinary add (the corpus already holds the batch): the checkpoint,
// the learned-sparse file when the batch carried weights (no segment stores them), and the compaction
// check unless the flags skip it. The other table-wide files stay owed (see above), also by a merge.
util::Status after_commit(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                          storage::StorageCaches* caches, const core::IngestFlags& flags, bool batch_has_sparse);

// The owed mark: written (durably) before the first add that leaves the table-wide files behind; removed
// after they were written.
util::Status mark_table_indexes_owed(std::string_view db, std::string_view table);
bool table_indexes_owed(std::string_view db, std::string_view table);
util::Status clear_table_indexes_owed(std::string_view db, std::string_view table);

// Writes the owed table-wide index files from the corpus, then removes the mark.
util::Status save_deferred_table_files(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                       uint32_t partitions);

// Writes one segment of `docs` with the order above; returns its file name. The rows are written in
// ascending id order whatever the order of `docs`. "flush_batch: empty docs" for an empty list.
util::Result<std::string> flush_batch_with_opts(std::string_view db, std::string_view table,
                                                const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                                                const core::IngestFlags& flags);

// The checkpoint of documents held by the documents log (storage/doc_log.h): the segment and its
// sidecars (steps 1 and 2), then the manifest, which lists the segment and records `log_seq` in one
// save (no flush-log record: until that save the documents log still holds the documents, and a load
// writes them out again). Stops after `last` (tests reproduce what a crash there leaves).
enum class LoggedSegmentStep : uint8_t { Segment = 0, Sidecars, Manifest };
util::Result<std::string> write_logged_segment(std::string_view db, std::string_view table,
                                               const std::vector<storage::ColumnarDoc>& docs, uint64_t log_seq,
                                               LoggedSegmentStep last = LoggedSegmentStep::Manifest);

// Bulk batches straight to disk; an empty batch writes nothing and returns 0.
util::Result<uint64_t> flush_ingest_batch_disk_only(std::string_view db, std::string_view table, uint64_t first_id,
                                                    const std::vector<core::IngestDoc>& docs,
                                                    const core::IngestFlags& flags);
util::Result<uint64_t> flush_arrow_batch_disk_only(std::string_view db, std::string_view table, uint64_t first_id,
                                                   const storage::ArrowBatch& batch, const core::IngestFlags& flags);

namespace detail {

// The steps of a flush in their durable order. Tests stop a flush after any step to reproduce the files
// a crash at that instant leaves behind.
// Tombstones: the ids the batch replaces are tombstoned (nothing to do for an ordinary add).
enum class FlushStep : uint8_t { Segment = 0, Bm25Sidecar, DenseSidecars, LogRecord, Manifest, Tombstones, Checkpoint };

// Whether a flush fails when its BM25 sidecar cannot be written, or leaves the sidecar missing for a
// later build (a bulk load's finish builds every missing one).
enum class Bm25Sidecar : uint8_t { Required, BestEffort };

// Steps 1 and 2 under a name the caller chose, with the compression, column types and tokenizer of
// `settings`; `docs` sorted by id. Stops after `last`.
util::Status write_segment_files(std::string_view db, std::string_view table, const std::string& name,
                                 const storage::TableManifestFile& settings,
                                 const std::vector<storage::ColumnarDoc>& docs, const core::IngestFlags& flags,
                                 FlushStep last = FlushStep::DenseSidecars, Bm25Sidecar bm25 = Bm25Sidecar::Required);

// Steps 3 to 6 for a segment whose files are written: `manifest` is the table's manifest as loaded and
// gains the segment's record; the replaced ids (see commit_batch) are tombstoned after step 4. Stops
// after `last`.
util::Status commit_segment(std::string_view db, std::string_view table, storage::TableManifestFile& manifest,
                            const std::string& name, const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                            const core::IngestFlags& flags, FlushStep last = FlushStep::Checkpoint,
                            const std::vector<uint64_t>& replaces = {});

util::Result<std::string> flush_batch_through(std::string_view db, std::string_view table,
                                              const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                                              const core::IngestFlags& flags, FlushStep last,
                                              const std::vector<uint64_t>& replaces = {});

}  // namespace detail

}  // namespace quelmar::persist
