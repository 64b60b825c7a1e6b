/*
 * Writes a batch of documents as a new segment and commits it in ordered stages.
 * `write_new_segment` sorts rows by id, loads the manifest, takes the next segment name and writes
 * the segment with its BM25 and dense sidecars. `commit_segment` then appends a flush-log record,
 * lists the segment in the manifest, tombstones replaced ids and retires the flush log. A
 * `FlushStep` `last` stops the sequence after any stage: `commit_batch` stops at tombstones and
 * leaves the checkpoint, sparse sidecar and automatic compaction to `after_commit`. Table-wide
 * index files deferred by that compaction are tracked by an empty owed-mark file until
 * `save_deferred_table_files` writes them.
 */
#include "quelmar/persist/table_flush.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>

#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/deletes.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_compaction.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"
#include "quelmar/util/sorted_by.h"

namespace quelmar::persist {

using detail::FlushStep;

// Takes the id from the caller; text, metadata and embedding come from the stored document.
storage::ColumnarDoc ingest_to_columnar(uint64_t id, const core::StoredDoc& doc) {
  return storage::ColumnarDoc{id, doc.text, doc.metadata, doc.embedding};
}

namespace {

// Retires the flush log against the segments the saved manifest lists; the result's value is
// dropped and only its status returned.
util::Status checkpoint(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(storage::TableManifestFile manifest, load_manifest_or_new(db, table));
  return retire_flush_log(db, table, manifest.segments).status();
}

}  // namespace

// Stops after tombstones, so the log retirement is done by `after_commit`'s checkpoint instead of
// `commit_segment`.
util::Result<std::string> commit_batch(std::string_view db, std::string_view table,
                                       const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                                       const core::IngestFlags& flags, const std::vector<uint64_t>& replaces) {
  return detail::flush_batch_through(db, table, docs, since_id, flags, FlushStep::Tombstones, replaces);
}

util::Status after_commit(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                          storage::StorageCaches* caches, const core::IngestFlags& flags, bool batch_has_sparse) {
  // Skipped when flush records were appended without sync, the same condition `commit_segment`
  // uses before retiring the log.
  if (!flags.unsynced_log) QM_RETURN_IF_ERROR(checkpoint(db, table));
  // The sparse sidecar is saved only for a batch with sparse data outside disk-only mode, and only
  // if the corpus yields a snapshot for the table.
  if (batch_has_sparse && !flags.disk_only) {
    if (auto sparse_snapshot = corpus.sparse_snapshot(table)) {
      QM_RETURN_IF_ERROR(save_sparse_sidecar(db, table, *sparse_snapshot));
    }
  }
  if (flags.skip_compaction) return util::Status::ok();
  // `defer_table_files` is true: a merge here leaves the table-wide files owed, to be written by
  // `save_deferred_table_files`.
  return maybe_compact_after_flush(db, table, corpus, caches, /*defer_table_files=*/true).status();
}

util::Status mark_table_indexes_owed(std::string_view db, std::string_view table) {
  // The mark carries no content; `table_indexes_owed` checks only that the file exists.
  return util::replace_file(table_indexes_owed_path(db, table), "", "tmp");
}

bool table_indexes_owed(std::string_view db, std::string_view table) {
  return util::path_exists(table_indexes_owed_path(db, table));
}

util::Status clear_table_indexes_owed(std::string_view db, std::string_view table) {
  return util::remove_file(table_indexes_owed_path(db, table));
}

util::Status save_deferred_table_files(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                       uint32_t partitions) {
  // Indexes are saved before the mark is cleared: if saving fails the mark stays and the files
  // remain owed.
  QM_RETURN_IF_ERROR(save_table_indexes(db, table, corpus, partitions));
  return clear_table_indexes_owed(db, table);
}

util::Result<std::string> flush_batch_with_opts(std::string_view db, std::string_view table,
                                                const std::vector<storage::ColumnarDoc>& docs, uint64_t since_id,
                                                const core::IngestFlags& flags) {
  // Runs every stage through the flush-log retirement, with no replaced ids.
  return detail::flush_batch_through(db, table, docs, since_id, flags, detail::FlushStep::Checkpoint);
}

util::Status detail::write_segment_files(std::string_view db, std::string_view table, const std::string& name,
                                         const storage::TableManifestFile& settings,
                                         const std::vector<storage::ColumnarDoc>& docs, const core::IngestFlags& flags,
                                         FlushStep last, Bm25Sidecar bm25) {
  // An interrupted earlier flush may have left files under this unlisted name; its sidecars describe
  // other documents and must not survive beside the new segment.
  QM_RETURN_IF_ERROR(remove_segment_sidecars(db, table, name));
  const std::string path = segment_path(db, table, name);
  const auto write_segment = [&] {
    return storage::write_segment_with_compression(path, docs, settings.compression, settings.column_types);
  };
  // With only the segment requested, or `skip_bm25`, no BM25 sidecar is written and the parallel
  // path is bypassed.
  if (last == FlushStep::Segment || flags.skip_bm25) {
    QM_RETURN_IF_ERROR(write_segment());
  } else {
    // Neither file is listed or logged before both are written, so they may be written side by side.
    util::Status segment_written = util::Status::ok();
    util::Status bm25_written = util::Status::ok();
    // The caller's `SkipSyncs` state is read here and re-applied in each task through a `keep`
    // guard, so both writes run under the caller's setting whichever thread executes them.
    const bool skip_syncs = util::SkipSyncs::active();
    tbb::parallel_invoke(
        [&] {
          const util::SkipSyncs keep(skip_syncs);
          segment_written = write_segment();
        },
        [&] {
          const util::SkipSyncs keep(skip_syncs);
          bm25_written = save_segment_bm25_sidecar(db, table, name, bm25_snapshot_for_columnar(docs, settings.tokenizer));
        });
    // A segment write error wins over a BM25 error when both fail.
    QM_RETURN_IF_ERROR(segment_written);
    if (!bm25_written.is_ok()) {
      // With `Bm25Sidecar::Required` the failure is fatal; otherwise any partial sidecar is
      // removed and the segment stands without it.
      if (bm25 == Bm25Sidecar::Required) return bm25_written;
      // Whoever builds the missing sidecar later reports what stops it.
      QM_RETURN_IF_ERROR(remove_segment_sidecars(db, table, name));
    }
  }
  // `FlushStep` values are ordered, so the `Segment` and `Bm25Sidecar` steps end here; dense files
  // start at `DenseSidecars`.
  if (last <= FlushStep::Bm25Sidecar) return util::Status::ok();
  if (!flags.defer_dense) {
    // `overwrite` is true here, whereas the rebuild in `sidecar_rebuild.cc` passes false and keeps
    // existing files.
    QM_RETURN_IF_ERROR(write_segment_dense_sidecars(db, table, name, docs, DenseSidecarWrite{.overwrite = true}));
  }
  return util::Status::ok();
}

util::Status detail::commit_segment(std::string_view db, std::string_view table, storage::TableManifestFile& manifest,
                                    const std::string& name, const std::vector<storage::ColumnarDoc>& docs,
                                    uint64_t since_id, const core::IngestFlags& flags, FlushStep last,
                                    const std::vector<uint64_t>& replaces) {
  const uint64_t count = docs.size();
  // The log record comes before the manifest save, naming the segment, `since_id`, the count and
  // the replaced ids.
  QM_RETURN_IF_ERROR(
      storage::append_flush(db, table, name, since_id, count, /*sync=*/!flags.unsynced_log, replaces));
  if (last == FlushStep::LogRecord) return util::Status::ok();

  // The record's range is taken from the ids actually written: a bulk batch with explicit ids may hold
  // ids outside [since_id, since_id + count - 1], and readers address rows by this range.
  const auto [min_id, max_id] = columnar_id_bounds(docs);
  // A sorted batch with ids 7, 9 and 12 gets the range 7..12 with count 3, whereas `since_id` 7
  // with count 3 would claim 7..9.
  manifest.push_segment_meta(new_segment_record(manifest, name, segment_path(db, table, name), min_id, max_id, count));
  QM_RETURN_IF_ERROR(save_manifest(db, table, manifest));
  if (last == FlushStep::Manifest) return util::Status::ok();
  // The replaced documents go as soon as their replacements are listed; until the tombstones are saved
  // the log record still names them, so a crash in between loses neither.
  if (!replaces.empty()) QM_RETURN_IF_ERROR(add_tombstones(db, table, replaces).status());
  if (last == FlushStep::Tombstones) return util::Status::ok();

  // Retires the log against the segments now listed, including this one; skipped for an unsynced
  // log as in `after_commit`.
  if (!flags.unsynced_log) QM_RETURN_IF_ERROR(retire_flush_log(db, table, manifest.segments).status());
  return util::Status::ok();
}

namespace {

// Steps 1 and 2 for a new segment of `unsorted_docs` (rows go to the file sorted by id: readers address a
// segment whose id range is as wide as its row count by row number, and merges stream sources in id
// order); `manifest` receives the table's manifest as loaded. Returns the segment's name.
util::Result<std::string> write_new_segment(std::string_view db, std::string_view table,
                                            const std::vector<storage::ColumnarDoc>& unsorted_docs,
                                            std::vector<storage::ColumnarDoc>& sorted,
                                            const std::vector<storage::ColumnarDoc>*& docs,
                                            const core::IngestFlags& flags, FlushStep last,
                                            storage::TableManifestFile& manifest) {
  // An empty batch is rejected before a name is taken or any file written.
  if (unsorted_docs.empty()) return util::err("flush_batch: empty docs");
  // `docs` is set to the reference `sorted_by` returns, which may point into `sorted`. That is why
  // the caller owns both, and `sorted` must outlive every use of `docs`.
  docs = &util::sorted_by(unsorted_docs, sorted, [](const storage::ColumnarDoc& d) { return d.id; });
  QM_RETURN_IF_ERROR(check_table_name(table));
  QM_ASSIGN_OR_RETURN(manifest, load_manifest_or_new(db, table));
  // The name comes from listed segments only; files left under it by an unlisted earlier flush are
  // removed in `write_segment_files`.
  std::string name = storage::next_segment_name(manifest.segments);
  if (util::Status written = detail::write_segment_files(db, table, name, manifest, *docs, flags, last);
      !written.is_ok()) {
    // Nothing names these files yet: a failed write (a full disk) leaves none of them behind.
    (void)util::remove_file(segment_path(db, table, name));  // the write's own error is the one to report
    (void)remove_segment_sidecars(db, table, name);
    return written;
  }
  return name;
}

}  // namespace

util::Result<std::string> detail::flush_batch_through(std::string_view db, std::string_view table,
                                                      const std::vector<storage::ColumnarDoc>& unsorted_docs,
                                                      uint64_t since_id, const core::IngestFlags& flags,
                                                      FlushStep last, const std::vector<uint64_t>& replaces) {
  std::vector<storage::ColumnarDoc> sorted;
  const std::vector<storage::ColumnarDoc>* docs = nullptr;
  storage::TableManifestFile manifest;
  QM_ASSIGN_OR_RETURN(std::string name, write_new_segment(db, table, unsorted_docs, sorted, docs, flags, last, manifest));
  // At `DenseSidecars` or earlier the files exist but nothing logs or lists them; the returned
  // name is unregistered.
  if (last <= FlushStep::DenseSidecars) return name;
  QM_RETURN_IF_ERROR(commit_segment(db, table, manifest, name, *docs, since_id, flags, last, replaces));
  return name;
}

util::Result<std::string> write_logged_segment(std::string_view db, std::string_view table,
                                               const std::vector<storage::ColumnarDoc>& unsorted_docs,
                                               uint64_t log_seq, LoggedSegmentStep last) {
  std::vector<storage::ColumnarDoc> sorted;
  const std::vector<storage::ColumnarDoc>* docs = nullptr;
  storage::TableManifestFile manifest;
  // `LoggedSegmentStep::Segment` writes the segment file alone; any later step writes it with all
  // sidecars, under default ingest flags.
  const FlushStep files_step = last == LoggedSegmentStep::Segment ? FlushStep::Segment : FlushStep::DenseSidecars;
  QM_ASSIGN_OR_RETURN(std::string name,
                      write_new_segment(db, table, unsorted_docs, sorted, docs, core::IngestFlags{}, files_step, manifest));
  // At `Sidecars` or earlier the segment is returned without being listed in the manifest.
  if (last <= LoggedSegmentStep::Sidecars) return name;
  const auto [min_id, max_id] = columnar_id_bounds(*docs);
  manifest.push_segment_meta(
      new_segment_record(manifest, name, segment_path(db, table, name), min_id, max_id, docs->size()));
  // `log_seq` only rises: a manifest at 40 given 35 stays at 40.
  manifest.log_seq = std::max(manifest.log_seq, log_seq);
  // No flush-log record, tombstone or log retirement happens here; saving the manifest is the only
  // commit.
  QM_RETURN_IF_ERROR(save_manifest(db, table, manifest));
  return name;
}

util::Result<uint64_t> flush_ingest_batch_disk_only(std::string_view db, std::string_view table, uint64_t first_id,
                                                    const std::vector<core::IngestDoc>& docs,
                                                    const core::IngestFlags& flags) {
  // An empty input returns 0 without error, where `write_new_segment` would reject it.
  if (docs.empty()) return uint64_t{0};
  std::vector<storage::ColumnarDoc> columnar;
  columnar.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i)
    columnar.push_back(storage::ColumnarDoc{first_id + i, docs[i].text, docs[i].metadata, docs[i].embedding});
  QM_RETURN_IF_ERROR(flush_batch_with_opts(db, table, columnar, first_id, flags));
  return static_cast<uint64_t>(docs.size());
}

util::Result<uint64_t> flush_arrow_batch_disk_only(std::string_view db, std::string_view table, uint64_t first_id,
                                                   const storage::ArrowBatch& batch, const core::IngestFlags& flags) {
  QM_ASSIGN_OR_RETURN(std::vector<storage::ColumnarDoc> docs, storage::record_batch_to_columnar(batch, first_id));
  // The emptiness check follows the conversion, so a batch yielding no rows returns 0 rather than
  // failing in `write_new_segment`.
  if (docs.empty()) return uint64_t{0};
  QM_RETURN_IF_ERROR(flush_batch_with_opts(db, table, docs, first_id, flags));
  return static_cast<uint64_t>(docs.size());
}

}  // namespace quelmar::persist
