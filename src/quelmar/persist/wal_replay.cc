/*
 * Recovers a table's manifest from its logs after an interrupted flush, documents-log checkpoint
 * or merge. replay_flush_wal lists segments that the flush log names but the manifest lacks, and
 * drops those whose documents another listed segment already holds. It ends in retire_flush_log,
 * which tombstones the logged replacements through apply_logged_replacements before it
 * checkpoints. write_out_doc_log turns unconsumed documents-log records into a segment plus
 * tombstones, then advances the manifest's log_seq. replay_compaction_wal re-applies merge
 * records, and rebuild_segment_id_ranges recomputes the per-segment id ranges.
 */
#include "quelmar/persist/wal_replay.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "quelmar/persist/deletes.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/storage/doc_log.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/diagnostics.h"
#include "quelmar/util/files.h"
#include "quelmar/util/numbers.h"

namespace quelmar::persist {

namespace {

// Linear search over the listed segment file names; a segment counts as part of the table only
// when it is named here.
bool is_listed(const storage::TableManifestFile& m, std::string_view name) {
  return std::find(m.segments.begin(), m.segments.end(), name) != m.segments.end();
}

// The listed segment that already holds one of `docs`' ids, if any. Only segments whose id range meets
// the new one are read. A flush never writes an id twice, so such a record is a copy to leave out.
util::Result<std::optional<std::string>> segment_holding_an_id(std::string_view db, std::string_view table,
                                                             const storage::TableManifestFile& manifest,
                                                             const std::vector<storage::ColumnarDoc>& docs,
                                                             uint64_t min_id, uint64_t max_id) {
  // The ids go into a set so that each candidate segment is scanned once for all of them.
  std::unordered_set<uint64_t> ids;
  for (const auto& d : docs) ids.insert(d.id);
  for (const auto& meta : manifest.segment_meta) {
    // Ranges that cannot overlap are skipped without reading: a listed segment of ids 1..100 is
    // never opened for new ids 150..200. The first overlapping segment that holds any one id is
    // returned, not all of them.
    if (meta.max_id < min_id || meta.min_id > max_id) continue;
    QM_ASSIGN_OR_RETURN(auto found, storage::read_segment_matching_ids(segment_path(db, table, meta.file), ids, std::nullopt));
    if (!found.empty()) return std::optional<std::string>(meta.file);
  }
  return std::optional<std::string>{};
}

}  // namespace

util::Result<uint64_t> replay_flush_wal(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto records, storage::read_flushes(db, table));
  // No flush records means no interrupted flush: 0, without loading the manifest.
  if (records.empty()) return uint64_t{0};
  // A table whose manifest was never saved starts from a new one, so an interrupted first flush
  // can still be listed.
  QM_ASSIGN_OR_RETURN(storage::TableManifestFile manifest, load_manifest_or_new(db, table));
  uint64_t added = 0;
  std::vector<storage::WalFlushRecord> kept;
  std::vector<std::string> copies;
  for (const auto& rec : records) {
    const std::string path = segment_path(db, table, rec.segment);
    // Records already listed stay in the log for the checkpoint to retire; a record whose file is
    // gone is kept too, but nothing is listed for a file that does not exist.
    if (is_listed(manifest, rec.segment) || !util::path_exists(path)) {
      kept.push_back(rec);
      continue;
    }
    QM_ASSIGN_OR_RETURN(std::vector<storage::ColumnarDoc> docs, storage::read_segment(path));
    const auto [min_id, max_id] = columnar_id_bounds(docs);
    // An empty segment has no ids to compare, so it skips the duplicate check and is listed as it
    // is.
    if (!docs.empty()) {
      QM_ASSIGN_OR_RETURN(auto holder, segment_holding_an_id(db, table, manifest, docs, min_id, max_id));
      if (holder) {
        // Reported once: the record leaves the log and the copy is removed with it.
        util::write_diagnostic("flush log of table " + std::string(table) + " lists segment " + rec.segment +
                               " whose documents segment " + *holder + " already holds; it was left out");
        // Copies are neither kept nor listed: their records are dropped from the log and their
        // files are deleted after the manifest is saved.
        copies.push_back(rec.segment);
        continue;
      }
    }
    kept.push_back(rec);
    // Sidecars are written only when missing, so a flush that stopped after writing them does not
    // redo the work; the BM25 one uses the tokenizer the manifest records.
    if (!util::path_exists(segment_bm25_bin_path(db, table, rec.segment))) {
      QM_RETURN_IF_ERROR(save_segment_bm25_sidecar(db, table, rec.segment, bm25_snapshot_for_columnar(docs, manifest.tokenizer)));
    }
    if (!util::path_exists(segment_vectors_bin_path(db, table, rec.segment))) {
      // A segment without vectors yields no snapshot and so gets no vector sidecar.
      if (auto snap = snapshot_for_columnar_vectors(docs)) {
        QM_RETURN_IF_ERROR(save_segment_vector_sidecar(db, table, rec.segment, *snap));
      }
    }
    // The record the interrupted flush would have committed, from the file itself: readers address rows
    // by the id range, so a placeholder range would hide the segment's documents from fetches and counts.
    manifest.push_segment_meta(new_segment_record(manifest, rec.segment, path, min_id, max_id, docs.size()));
    ++added;
  }
  // Saved only when something was listed; copies alone change the log and the files, not the
  // manifest.
  if (added > 0) QM_RETURN_IF_ERROR(save_manifest(db, table, manifest));
  // Before a copy's record leaves the log: the documents it replaced go whichever segment holds the new ones.
  QM_RETURN_IF_ERROR(apply_logged_replacements(db, table));
  if (!copies.empty()) {
    // The log is rewritten first, so a copy's file is deleted only once no record names it.
    QM_RETURN_IF_ERROR(storage::rewrite_flushes(db, table, kept));
    for (const auto& name : copies) QM_RETURN_IF_ERROR(util::remove_file(segment_path(db, table, name)));
  }
  // Gets the segment list as just saved, including those listed above; the function returns the
  // segments listed, not the copies removed.
  QM_RETURN_IF_ERROR(retire_flush_log(db, table, manifest.segments));
  return added;
}

util::Status apply_logged_replacements(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto records, storage::read_flushes(db, table));
  std::vector<uint64_t> ids;
  // Ids from every record are gathered, including records whose segments are already listed.
  for (const auto& rec : records) ids.insert(ids.end(), rec.replaces.begin(), rec.replaces.end());
  if (ids.empty()) return util::Status::ok();
  // Ids already tombstoned, or whose rows a merge has since dropped, are skipped by add_tombstones.
  return add_tombstones(db, table, ids).status();
}

util::Result<bool> retire_flush_log(std::string_view db, std::string_view table,
                                    const std::vector<std::string>& manifest_segments) {
  // Replacements come first: the checkpoint may retire the records that carry the replaced ids,
  // after which they could no longer be applied.
  QM_RETURN_IF_ERROR(apply_logged_replacements(db, table));
  // Returns the checkpoint's own result; the segments directory is passed so that it can tell
  // whether each logged segment exists.
  return storage::checkpoint_after_manifest(db, table, manifest_segments,
                                            storage::TableManifestFile::segments_dir(db, table));
}

util::Result<uint64_t> write_out_doc_log(std::string_view db, std::string_view table, bool cut) {
  QM_ASSIGN_OR_RETURN(storage::DocLogContents log, storage::read_doc_log(db, table));
  // An empty log returns 0 at once, and then it is not cut even when `cut` is true.
  if (log.records.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(storage::TableManifestFile manifest, load_manifest_or_new(db, table));
  std::optional<uint64_t> max_listed;
  // The highest id any listed segment holds according to its metadata, absent when nothing is
  // listed; ids at or below it were written by an earlier checkpoint.
  for (const auto& meta : manifest.segment_meta) max_listed = std::max(max_listed.value_or(0), meta.max_id);
  std::vector<storage::ColumnarDoc> docs;
  std::vector<uint64_t> gone;
  for (auto& rec : log.records) {
    // Records at or below log_seq are already covered by the manifest; their documents and
    // deletions are both skipped.
    if (rec.seq <= manifest.log_seq) continue;
    for (size_t i = 0; i < rec.docs.size(); ++i) {
      // Ids run on from first_id: with max_listed 120 and a record of five documents from 118, ids
      // 118..120 are skipped and 121 and 122 are written.
      const uint64_t id = rec.first_id + i;
      if (max_listed && id <= *max_listed) continue;
      core::IngestDoc& d = rec.docs[i];
      // The documents are moved out of the log contents, which are not used again after this loop.
      docs.push_back(storage::ColumnarDoc{id, std::move(d.text), std::move(d.metadata), std::move(d.embedding)});
    }
    gone.insert(gone.end(), rec.replaced.begin(), rec.replaced.end());
    gone.insert(gone.end(), rec.deleted.begin(), rec.deleted.end());
  }
  // Taken from the last record, so the records are expected in sequence order; when it is not
  // above log_seq nothing is written, but the log is still cut.
  const uint64_t last_seq = log.records.back().seq;
  const uint64_t written = docs.size();
  if (last_seq > manifest.log_seq) {
    // Deletions must be on disk before the manifest says the records are covered; a segment listed
    // before them is recognised by its ids if this stops in between.
    if (!docs.empty()) QM_RETURN_IF_ERROR(write_logged_segment(db, table, docs, gone.empty() ? last_seq : 0).status());
    if (!gone.empty()) QM_RETURN_IF_ERROR(add_tombstones(db, table, gone).status());
    // Reloaded because the segment write changes the manifest on disk; saving the copy loaded
    // above would drop the new segment.
    QM_ASSIGN_OR_RETURN(manifest, load_manifest_or_new(db, table));
    // Raised only when still lower, which avoids a second save when the segment write already
    // recorded last_seq.
    if (manifest.log_seq < last_seq) {
      manifest.log_seq = last_seq;
      QM_RETURN_IF_ERROR(save_manifest(db, table, manifest));
    }
  }
  // With cut false the records stay, but log_seq now covers them, so a later call writes nothing
  // from them.
  if (cut) QM_RETURN_IF_ERROR(storage::cut_doc_log(db, table));
  // Counts the documents written, not records or tombstones.
  return written;
}

util::Result<uint64_t> replay_compaction_wal(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto records, storage::read_compactions(db, table));
  if (records.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(auto loaded, load_manifest_if_present(db, table));
  // A table without a manifest has no listing to re-apply merges to; its log is left as it is.
  if (!loaded) return uint64_t{0};
  storage::TableManifestFile& manifest = *loaded;
  auto exists = [&](std::string_view name) { return util::path_exists(segment_path(db, table, name)); };
  uint64_t changes = 0;
  for (const auto& rec : records) {
    for (const auto& name : rec.removed) {
      // A removal applies only once its file is gone, so a merge that stopped before deleting its
      // inputs keeps them listed.
      if (is_listed(manifest, name) && !exists(name)) {
        manifest.remove_segment(name);
        ++changes;
      }
    }
    for (size_t i = 0; i < rec.added.size(); ++i) {
      const std::string& name = rec.added[i];
      // An addition applies only when its file exists, and it is appended after the current list.
      if (!is_listed(manifest, name) && exists(name)) {
        manifest.push_segment(name);
        ++changes;
      }
      // Tiers pair with added names by position and may be fewer; 0 means none. Only a segment
      // whose tier is still 0 takes the logged one, whether or not it was added just now.
      if (i < rec.added_tiers.size() && rec.added_tiers[i] != 0) {
        for (auto& meta : manifest.segment_meta)
          if (meta.file == name && meta.tier == 0) meta.tier = rec.added_tiers[i];
      }
    }
  }
  // changes counts only removals and additions.
  if (changes > 0) QM_RETURN_IF_ERROR(save_manifest(db, table, manifest));
  // The log is truncated only when every listed segment file exists; otherwise it stays for a
  // later replay.
  if (std::all_of(manifest.segments.begin(), manifest.segments.end(), exists)) {
    QM_RETURN_IF_ERROR(storage::truncate_compactions(db, table));
  }
  return changes;
}

util::Status rebuild_segment_id_ranges(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto loaded, load_manifest_if_present(db, table));
  if (!loaded) return util::Status::ok();
  storage::TableManifestFile& manifest = *loaded;
  // Ranges are rebuilt from nothing, so entries for segments that neither source names are
  // dropped.
  manifest.segment_id_ranges.clear();
  QM_ASSIGN_OR_RETURN(auto records, storage::read_flushes(db, table));
  if (!records.empty()) {
    for (const auto& rec : records) {
      // A record's range is since_id to since_id + doc_count - 1, saturating: since_id 10 with 5
      // documents gives 10..14, and the end == 0 check makes since_id 0 with 0 documents give 0..0
      // instead of wrapping.
      const uint64_t end = util::saturating_add(rec.since_id, rec.doc_count);
      manifest.record_segment_id_range(rec.segment, rec.since_id, end == 0 ? 0 : end - 1);
    }
  } else {
    // Without flush records the ranges come from the files' own ids; a listed segment whose file
    // is missing gets no range.
    for (const auto& name : manifest.segments) {
      const std::string path = segment_path(db, table, name);
      if (!util::path_exists(path)) continue;
      QM_ASSIGN_OR_RETURN(auto bounds, storage::read_segment_id_bounds(path));
      manifest.record_segment_id_range(name, bounds.first, bounds.second);
    }
  }
  // Saved even when no range changed.
  return save_manifest(db, table, manifest);
}

}  // namespace quelmar::persist
