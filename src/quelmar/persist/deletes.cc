/*
 * Records deletions as tombstones, but only for ids that some listed segment really holds, and
 * counts how many given ids have rows. row_holders walks the manifest's segment records in order.
 * It uses each record's id range to pick candidates, then reads the segment file to confirm them.
 * add_tombstones drops ids already tombstoned, confirms the rest through row_holders, saves the
 * enlarged tombstone set, then raises per-segment counters in the manifest. drop_tombstoned is the
 * read-side filter that hides tombstoned entries.
 */
#include "quelmar/persist/deletes.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {

// For each of `ids` that a listed segment holds a row of: the index of that segment's record. Ranges
// only narrow the search; the files decide, since explicit ids leave gaps inside a range.
util::Result<std::map<uint64_t, size_t>> row_holders(std::string_view db, std::string_view table,
                                                     const storage::TableManifestFile& manifest,
                                                     const std::vector<uint64_t>& ids) {
  std::map<uint64_t, size_t> holders;
  // The set removes duplicate ids, so an id given twice is looked up and credited once.
  std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  // The loop stops early once every wanted id has been found.
  for (size_t i = 0; i < manifest.segment_meta.size() && !wanted.empty(); ++i) {
    const storage::SegmentMeta& meta = manifest.segment_meta[i];
    std::unordered_set<uint64_t> in_range;
    // Example: a record with range [10, 20] and wanted {5, 12, 30} gives in_range {12}.
    for (uint64_t id : wanted)
      if (meta.min_id <= id && id <= meta.max_id) in_range.insert(id);
    if (in_range.empty()) continue;
    const std::string path = segment_path(db, table, meta.file);
    // A listed segment whose file is gone is skipped, not an error, so its ids count as held by no
    // segment.
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(auto docs, storage::read_segment_matching_ids(path, in_range,
                                                                      std::make_pair(meta.min_id, meta.max_id)));
    for (const auto& d : docs) {
      // erase returns 1 only the first time, so an id found in two segments is credited to the
      // earlier record and is not searched for again.
      if (wanted.erase(d.id)) holders.emplace(d.id, i);
    }
  }
  return holders;
}

}  // namespace

util::Result<uint64_t> add_tombstones(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // Without a manifest or ids, nothing is read and nothing is written.
  if (!manifest || ids.empty()) return uint64_t{0};
  // A damaged or lost file fails the delete: rewriting it from what could be read would lose deletions.
  QM_ASSIGN_OR_RETURN(storage::TombstoneSet set, storage::read_tombstones(db, table));
  // Only ids not yet tombstoned go on, so the return value counts newly recorded ids only.
  std::vector<uint64_t> fresh;
  for (uint64_t id : ids)
    if (!set.count(id)) fresh.push_back(id);
  QM_ASSIGN_OR_RETURN(auto holders, row_holders(db, table, *manifest, fresh));
  if (holders.empty()) return uint64_t{0};
  for (const auto& [id, segment] : holders) set.insert(id);
  // The tombstone file is saved before the manifest is touched, so a failed save returns the error
  // with the manifest unchanged.
  QM_RETURN_IF_ERROR(storage::save_tombstones(db, table, set));

  for (const auto& [id, segment] : holders) {
    uint64_t& n = manifest->segment_meta[segment].deleted_count;
    // A saturating increment: a counter already at UINT64_MAX stays there instead of wrapping to
    // 0.
    if (n != UINT64_MAX) ++n;
  }
  // The count is set from the whole set rather than incremented, so it matches the saved file.
  manifest->tombstone_count = set.size();
  (void)save_manifest(db, table, *manifest);
  // Example: ids {7, 7, 9, 42}, with 9 already tombstoned and 42 in no segment, give fresh {7, 7,
  // 42} and holders {7}, so 1 is returned.
  return static_cast<uint64_t>(holders.size());
}

util::Result<uint64_t> count_ids_with_rows(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return uint64_t{0};
  // Tombstones are not consulted here, so an id already deleted but still present in a segment
  // file is counted.
  QM_ASSIGN_OR_RETURN(auto holders, row_holders(db, table, *manifest, ids));
  return static_cast<uint64_t>(holders.size());
}

void drop_tombstoned(std::vector<std::pair<uint64_t, core::StoredDoc>>& docs, const storage::TombstoneSet& deleted) {
  if (deleted.empty()) return;
  // The empty check above skips the scan when nothing is deleted.
  std::erase_if(docs, [&](const auto& entry) { return deleted.count(entry.first) != 0; });
}

}  // namespace quelmar::persist
