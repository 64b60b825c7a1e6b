/*
 * Resolves a table's manifest and segment file paths under the database directory and reads,
 * creates and saves the table's manifest through storage::TableManifestFile. Loading distinguishes
 * a manifest file that is absent, which is reported as an empty result, from one that exists but
 * fails to load, which is an error. load_manifest_or_new builds on load_manifest_if_present and
 * runs check_manifest_not_lost before handing back a fresh manifest. new_segment_record takes its
 * generation from the manifest passed in, so the record should be built from the manifest it will
 * be added to.
 */
#include "quelmar/persist/table_manifest.h"

#include "quelmar/core/table_name.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

std::string manifest_path(std::string_view db, std::string_view table) {
  return storage::TableManifestFile::path_for_table(db, table);
}

bool has_manifest(std::string_view db, std::string_view table) { return util::path_exists(manifest_path(db, table)); }

util::Result<std::optional<storage::TableManifestFile>> load_manifest_if_present(std::string_view db,
                                                                                 std::string_view table) {
  const std::string path = manifest_path(db, table);
  // An absent file is an empty optional, not an error, so callers can tell a table with nothing on
  // disk from a manifest that exists but cannot be read; that load error is returned by the next
  // line.
  if (!util::path_exists(path)) return std::optional<storage::TableManifestFile>{};
  QM_ASSIGN_OR_RETURN(storage::TableManifestFile m, storage::TableManifestFile::load(path));
  return std::optional<storage::TableManifestFile>(std::move(m));
}

util::Result<storage::TableManifestFile> load_manifest_or_new(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  if (!m) {
    // A new manifest over segments that lost theirs would number its first segment over an old one.
    QM_RETURN_IF_ERROR(check_manifest_not_lost(db, table));
    return new_table_manifest();
  }
  return std::move(*m);
}

util::Status save_manifest(std::string_view db, std::string_view table, const storage::TableManifestFile& manifest) {
  return manifest.save(manifest_path(db, table));
}

storage::TableManifestFile new_table_manifest() { return storage::TableManifestFile{}; }

storage::SegmentMeta new_segment_record(const storage::TableManifestFile& manifest, const std::string& name,
                                        const std::string& path, uint64_t min_id, uint64_t max_id,
                                        uint64_t row_count) {
  storage::SegmentMeta meta;
  meta.file = name;
  meta.min_id = min_id;
  meta.max_id = max_id;
  auto size = util::file_size(path);
  // A file size that cannot be read is recorded as 0 bytes instead of failing the record, and the
  // tier on the next lines is then chosen for 0 bytes.
  meta.byte_size = size.is_ok() ? *size : 0;
  meta.created_at = storage::unix_now_secs();
  meta.generation = manifest.next_generation();
  meta.tier = storage::SegmentMeta::tier_for_bytes(meta.byte_size);
  meta.row_count = row_count;
  // A segment just written starts with no deleted rows counted in its record.
  meta.deleted_count = 0;
  return meta;
}

std::string segment_path(std::string_view db, std::string_view table, std::string_view segment_name) {
  return util::join_path(storage::TableManifestFile::segments_dir(db, table), segment_name);
}

util::Status check_table_name(std::string_view table) { return core::check_table_name(table); }

}  // namespace quelmar::persist
