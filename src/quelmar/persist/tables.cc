/*
 * Manages a table's directory as a whole: creating the manifest of a new table, checking that the
 * directory can be read and stays inside the database directory, listing tables, and dropping a
 * table. A table counts as existing when its directory holds a manifest. Materialized views are
 * listed and dropped alongside tables through the views module.
 */
#include "quelmar/persist/tables.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/views.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

util::Status ensure_table_on_disk(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  // An existing manifest is left untouched; only a table without one gets a new manifest.
  if (has_manifest(db, table)) return util::Status::ok();
  // A new manifest is written only when `check_manifest_not_lost` reports no error.
  QM_RETURN_IF_ERROR(check_manifest_not_lost(db, table));
  return save_manifest(db, table, new_table_manifest());
}

namespace {

// The resolved form of `path`, or nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  // `realpath` writes at most PATH_MAX bytes, which is why the buffer has that size.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

util::Result<uint64_t> check_table_dir_readable(std::string_view db, std::string_view table) {
  const std::string dir = storage::table_dir(db, table);
  struct stat st;
  // `lstat` inspects the link itself rather than what it points to.
  if (::lstat(dir.c_str(), &st) != 0) {
    // A table directory that does not exist yet is not an error.
    if (errno == ENOENT) return uint64_t{0};
    return util::os_err(errno, dir, "cannot read table directory: " + util::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // Writes through such a link would land outside the database directory.
    const auto root = real_path(std::string(db));
    const auto target = real_path(dir);
    // The target must lie strictly below the root: with root /data/db, the target /data/db2/t
    // fails because the character after the prefix is '2', not '/'.
    if (!root || !target || !(target->size() > root->size() && target->starts_with(*root) && (*target)[root->size()] == '/'))
      return util::err(util::ErrorCode::kInvalidArgument,
                       "table directory " + dir + " is a symbolic link that leads outside the database directory" +
                           (target ? " (to " + *target + ")" : std::string()));
  }
  // Opening the directory checks that it can actually be read, not just that it exists.
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    ::closedir(d);
  } else {
    return util::os_err(errno, dir, "cannot read table directory: " + util::os_error_text(errno));
  }
  const std::string manifest = manifest_path(db, table);
  // A missing manifest is accepted; any other stat error is reported.
  if (::stat(manifest.c_str(), &st) != 0 && errno != ENOENT)
    return util::os_err(errno, manifest, "cannot read " + manifest + ": " + util::os_error_text(errno));
  return uint64_t{0};
}

util::Result<std::vector<std::string>> list_tables(std::string_view db) {
  const std::string dir(db);
  // A database directory that does not exist has no tables, which is not an error.
  if (!util::path_exists(dir)) return std::vector<std::string>{};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> entries, util::list_dir(dir));
  std::vector<std::string> names;
  for (auto& e : entries) {
    // Only directories that hold a manifest count as tables.
    if (util::is_directory(util::join_path(dir, e)) && has_manifest(db, e)) names.push_back(e);
  }
  QM_ASSIGN_OR_RETURN(std::vector<std::string> views, list_materialized_views(db));
  names.insert(names.end(), views.begin(), views.end());
  std::sort(names.begin(), names.end());
  // Sorting then removing duplicates lists a name once even when it is both a table and a view.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

util::Status drop_table(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  // A view is removed through its own routine; anything else loses its whole table directory.
  if (is_materialized_view(db, table)) return drop_materialized_view(db, table);
  return util::remove_dir_all(storage::table_dir(db, table));
}

}  // namespace quelmar::persist
