// A table whose files cannot be loaded stays a problem of that table alone: the database opens, the
// table is remembered as damaged, and every use of it gets one message naming the table and the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quelmar/storage/caches.h"
#include "quelmar/util/files.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

// "table {table} is damaged: {detail}"; `detail` names the file (see with_file).
std::string damaged_table_message(std::string_view table, std::string_view detail);
// The same as an error: a damaged table, or the OS error that made its file unreadable, named as such.
util::Error damaged_table_error(std::string_view table, util::Error cause);

// "{path}: {message}" unless the message already names the path.
std::string with_file(std::string_view path, std::string_view message);
// The same for an error, whose kind and errno stay (and whose path becomes `path` when it had none).
util::Error with_file(std::string_view path, util::Error e);

// A table directory whose manifest is gone while segment files and a checkpoint remain: an error naming
// the manifest (the segments must not be taken for an empty table, nor overwritten by a new one's).
util::Status check_manifest_not_lost(std::string_view db, std::string_view table);

// One line on stderr: "quelmar: rebuilding {path}: {reason}".
void report_index_rebuild(std::string_view path, std::string_view reason);

// Reads an index file that can be rebuilt from the segments. One that does not decode is reported,
// removed (with its cached mapping) and read as absent, so that the caller's way for a missing file
// rebuilds it; searches then never run on a damaged index nor skip what it covered.
template <typename T, typename Load>
util::Result<std::optional<T>> load_rebuildable(const std::string& path, storage::StorageCaches* caches, Load load) {
  if (!util::path_exists(path)) return std::optional<T>{};
  auto loaded = load(path);
  if (loaded.is_ok()) return std::optional<T>(std::move(loaded).value());
  report_index_rebuild(path, loaded.message());
  if (caches != nullptr) caches->invalidate_index_blob(path);
  QM_RETURN_IF_ERROR(util::remove_file(path));
  return std::optional<T>{};
}

}  // namespace quelmar::persist
