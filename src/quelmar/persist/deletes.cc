#include "quelmar/persist/deletes.h"

#include <algorithm>

#include "quelmar/storage/manifest.h"

namespace quelmar::persist {

util::Result<uint64_t> add_tombstones(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids) {
  storage::TombstoneSet set = storage::load_tombstones(db, table);
  std::vector<uint64_t> added;
  for (uint64_t id : ids) {
    if (set.insert(id).second) added.push_back(id);
  }
  if (added.empty()) return uint64_t{0};
  QM_RETURN_IF_ERROR(storage::save_tombstones(db, table, set));

  const std::string manifest_path = storage::TableManifestFile::path_for_table(db, table);
  auto manifest = storage::TableManifestFile::load(manifest_path);
  if (manifest.is_ok()) {
    for (uint64_t id : added) {
      auto it = std::find_if(manifest->segment_meta.begin(), manifest->segment_meta.end(),
                             [id](const storage::SegmentMeta& m) { return m.min_id <= id && id <= m.max_id; });
      if (it != manifest->segment_meta.end() && it->deleted_count != UINT64_MAX) ++it->deleted_count;
    }
    (void)manifest->save(manifest_path);
  }
  return static_cast<uint64_t>(added.size());
}

void drop_tombstoned(std::vector<std::pair<uint64_t, core::StoredDoc>>& docs, const storage::TombstoneSet& deleted) {
  if (deleted.empty()) return;
  std::erase_if(docs, [&](const auto& entry) { return deleted.count(entry.first) != 0; });
}

}  // namespace quelmar::persist
