#include "quelmar/persist/table_compaction.h"

#include <mutex>

#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/sidecar_rebuild.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {

namespace {

void forget_removed_segment(std::string_view db, std::string_view table, const std::string& name,
                            storage::StorageCaches& caches) {
  caches.invalidate_segment(segment_path(db, table, name));
  for (const auto& path : {segment_bm25_bin_path(db, table, name), segment_vectors_bin_path(db, table, name)})
    caches.invalidate_index_blob(path);
  // The opened QBM3 file would otherwise stay mapped until evicted.
  std::unique_lock<std::shared_mutex> lock(caches.segment_bm25.mutex);
  caches.segment_bm25.value.invalidate(segment_bm25_bin_path(db, table, name));
}

}  // namespace

util::Result<storage::CompactReport> compact_table(std::string_view db, std::string_view table,
                                                   index::CorpusStore* corpus, storage::CompactMode mode,
                                                   const storage::CompactPolicy& policy,
                                                   storage::StorageCaches* caches, bool defer_table_files) {
  QM_RETURN_IF_ERROR(replay_compaction_wal(db, table));
  // A merge commits its segment before the segment's sidecars and the table-wide files are rebuilt: from
  // the commit until the end the table is owed a build, so that a process killed in between has it
  // completed at the next open. A run that merges nothing leaves the status as it was.
  const std::optional<IndexBuildStatus> before = read_index_build_status(db, table);
  QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::SegmentBm25, 0, 0));
  auto merged = storage::compact_table_segments(db, table, policy, mode);
  if (merged.is_ok() && merged->merges == 0) {
    QM_RETURN_IF_ERROR(before ? write_index_build_status(db, table, *before) : clear_index_build_status(db, table));
  }
  QM_ASSIGN_OR_RETURN(storage::CompactReport report, std::move(merged));
  if (report.merges == 0) return report;

  for (const auto& name : report.removed) {
    QM_RETURN_IF_ERROR(remove_segment_sidecars(db, table, name));
    if (caches != nullptr) forget_removed_segment(db, table, name, *caches);
  }
  if (caches != nullptr) {
    for (const auto& name : report.added) caches->invalidate_segment(segment_path(db, table, name));
  }
  QM_RETURN_IF_ERROR(rebuild_segment_sidecars_with_progress(db, table, true, true, true, true));
  QM_RETURN_IF_ERROR(mark_index_building(db, table, IndexBuildPhase::TableIndexes, 0, 0));

  const uint32_t partitions = index::kGraphPartitions;
  // Purged ids are no longer tombstoned: their documents must leave memory too, or they would be back.
  if (corpus != nullptr) corpus->remove_documents(table, report.purged);
  if (defer_table_files) {
    // Still owed; the owed mark stays until they are written.
  } else if (corpus != nullptr) {
    QM_RETURN_IF_ERROR(save_table_indexes(db, table, *corpus, partitions));
  } else {
    index::CorpusStore fresh;
    QM_ASSIGN_OR_RETURN(uint64_t loaded, load_table(db, table, fresh, partitions, caches));
    if (loaded > 0) QM_RETURN_IF_ERROR(save_table_indexes(db, table, fresh, partitions));
  }

  std::vector<uint8_t> tiers;
  for (const auto& [name, tier] : report.added_with_tiers) tiers.push_back(tier);
  QM_RETURN_IF_ERROR(storage::append_compaction(db, table, report.removed, report.added, tiers));

  QM_ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path(db, table)));
  QM_RETURN_IF_ERROR(retire_flush_log(db, table, manifest.segments));
  QM_RETURN_IF_ERROR(storage::truncate_compactions(db, table));
  QM_RETURN_IF_ERROR(rebuild_segment_id_ranges(db, table));
  // A build owed before (a bulk load in progress) is still owed.
  const bool still_owed = before && before->state == IndexBuildState::Building;
  QM_RETURN_IF_ERROR(still_owed ? write_index_build_status(db, table, *before) : mark_index_ready(db, table));
  return report;
}

util::Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(std::string_view db,
                                                                              std::string_view table,
                                                                              index::CorpusStore& corpus,
                                                                              storage::StorageCaches* caches,
                                                                              bool defer_table_files) {
  const storage::CompactPolicy policy = storage::CompactPolicy::from_env();
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return std::optional<storage::CompactReport>{};
  if (!storage::should_compact_tiered(*manifest, storage::TableManifestFile::segments_dir(db, table), policy)) {
    return std::optional<storage::CompactReport>{};
  }
  QM_ASSIGN_OR_RETURN(storage::CompactReport report,
                      compact_table(db, table, &corpus, storage::CompactMode::Automatic, policy, caches, defer_table_files));
  if (report.merges == 0) return std::optional<storage::CompactReport>{};
  return std::optional<storage::CompactReport>(std::move(report));
}

}  // namespace quelmar::persist
