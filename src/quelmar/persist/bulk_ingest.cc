#include "quelmar/persist/bulk_ingest.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_bm25_search.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/sidecar_rebuild.h"
#include "quelmar/persist/table_compaction.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace quelmar::persist {

namespace {

// Writes the route file and drops a mapping of the previous one that searches may still hold.
util::Status rebuild_route(std::string_view db, std::string_view table, storage::StorageCaches* caches) {
  const util::Status built = build_bm25_route_index(db, table);
  if (caches != nullptr) {
    std::unique_lock lock(caches->routes.mutex);
    caches->routes.value.erase(storage::cache_key(table_bm25_route_path(db, table)));
  }
  return built;
}

// Between steps (and inside the long ones) a stop request ends the build with interrupted_error(),
// before any table-wide file is written from a half-built index.
util::Status stop_point() {
  return util::interrupt_requested() ? util::Status(util::interrupted_error()) : util::Status::ok();
}

util::Status finalize_steps(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                            uint32_t partitions, storage::StorageCaches* caches, bool table_level, uint32_t n) {
  QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::SegmentBm25, 0, n));
  QM_RETURN_IF_ERROR(finalize_bulk_wal(db, table));

  const index::TableCorpus* t = corpus.table(table);
  // Rows of a bulk load never passed through memory: only the files tell whether they carry vectors.
  bool dense = t != nullptr && t->has_vectors();
  if (!dense) {
    QM_ASSIGN_OR_RETURN(dense, table_has_vectors_on_disk(db, table));
  }
  util::begin_step("segment indexes", n, "segments");
  QM_RETURN_IF_ERROR(rebuild_segment_sidecars_with_progress(db, table, /*sparse=*/true, dense, /*incremental=*/true,
                                                            /*progress=*/true, /*mark_ready=*/false));
  QM_RETURN_IF_ERROR(stop_point());

  QM_ASSIGN_OR_RETURN(storage::ManifestIndexMode mode, table_index_mode(db, table));
  if (mode == storage::ManifestIndexMode::SegmentOnly) {
    // Without a route the lexicon scan chooses the segments: slower, never wrong.
    util::begin_step("term routes", 0, "");
    (void)rebuild_route(db, table, caches);
  } else {
    if (table_level) {
      // The documents first: the dense indexes restored below are built from them, once.
      QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::ReloadTexts, n, n));
      util::begin_step("documents into memory", n, "segments");
      QM_ASSIGN_OR_RETURN(uint64_t reloaded, reload_table_texts_from_segments(db, table, corpus, partitions));
      (void)reloaded;
      QM_RETURN_IF_ERROR(stop_point());
    }
    QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::MergeBm25, n, n));
    const index::TableCorpus* loaded = corpus.table(table);
    const uint64_t docs = loaded != nullptr && loaded->has_vectors() ? loaded->docs().size() : 0;
    if (table_level && docs > 0) {
      // The table graph (for a table large enough to have one) and the partition graphs.
      util::begin_step("text index and vector graphs", docs >= index::kMinGraphDocs ? 2 * docs : docs, "docs");
    } else {
      util::begin_step("text index", 0, "");
    }
    // With table_level the table-wide files are written below: their absence now is no damage to report.
    QM_RETURN_IF_ERROR(restore_bm25_index(db, table, corpus, partitions, caches, /*table_files_current=*/!table_level));
    QM_RETURN_IF_ERROR(stop_point());
    QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::TableIndexes, n, n));
    util::begin_step("table indexes", 0, "");
    QM_RETURN_IF_ERROR(save_table_indexes(db, table, corpus, partitions));
    QM_RETURN_IF_ERROR(stop_point());
  }
  QM_RETURN_IF_ERROR(rebuild_segment_id_ranges(db, table));
  return mark_index_ready(db, table);
}

}  // namespace

util::Result<uint64_t> table_next_id_on_disk(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  return manifest ? next_id_after(*manifest) : uint64_t{0};
}

uint64_t next_id_after(const storage::TableManifestFile& manifest) {
  uint64_t next = 0;
  const auto take = [&next](uint64_t max_id) { next = std::max(next, max_id == UINT64_MAX ? max_id : max_id + 1); };
  for (const auto& meta : manifest.segment_meta)
    if (meta.row_count > 0) take(meta.max_id);
  if (manifest.segment_meta.empty()) {
    for (const auto& range : manifest.segment_id_ranges) take(range.max_id);
  }
  return next;
}

util::Result<bool> finalize_bulk_wal(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(storage::sync_flush_log(db, table));
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return false;
  return retire_flush_log(db, table, manifest->segments);
}

util::Status finalize_bulk_table_indexes(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                         uint32_t partitions, storage::StorageCaches* caches, bool table_level) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  const uint32_t n = manifest ? static_cast<uint32_t>(manifest->segments.size()) : 0;
  util::Status done = finalize_steps(db, table, corpus, partitions, caches, table_level, n);
  util::end_steps();
  if (done.is_ok()) return done;
  // A stopped build is still owed, not failed: a resume continues it.
  if (done.code() == util::ErrorCode::kInterrupted) {
    (void)mark_index_stopped(db, table);
  } else {
    (void)mark_index_failed(db, table, done.message());
  }
  return done;
}

util::Status compact_after_bulk_load(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                     const storage::CompactPolicy& policy, storage::StorageCaches* caches) {
  uint64_t merges = 0;
  const auto pass = [&](const storage::CompactPolicy& p) -> util::Result<storage::CompactReport> {
    if (util::interrupt_requested()) return util::interrupted_error();
    QM_ASSIGN_OR_RETURN(storage::CompactReport report,
                        compact_table(db, table, &corpus, storage::CompactMode::Requested, p, caches));
    merges += report.merges;
    return report;
  };
  util::begin_step("compaction", 0, "");
  storage::CompactReport last;
  do {
    QM_ASSIGN_OR_RETURN(last, pass(policy));
  } while (last.merges > 0);

  storage::CompactPolicy narrow = policy;
  narrow.min_merge = 2;
  narrow.tier_threshold = 2;
  while (last.segments_after > 1) {
    QM_ASSIGN_OR_RETURN(last, pass(narrow));
    if (last.merges == 0) break;
  }

  if (merges > 0 && util::path_exists(table_bm25_route_path(db, table))) {
    QM_RETURN_IF_ERROR(rebuild_route(db, table, caches));
  }
  util::end_steps();
  return util::Status::ok();
}

}  // namespace quelmar::persist
