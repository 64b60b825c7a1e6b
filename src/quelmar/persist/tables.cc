#include "quelmar/persist/tables.h"

#include <algorithm>

#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/views.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

util::Status ensure_table_on_disk(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  if (has_manifest(db, table)) return util::Status::ok();
  QM_RETURN_IF_ERROR(check_manifest_not_lost(db, table));
  return save_manifest(db, table, new_table_manifest());
}

util::Result<std::vector<std::string>> list_tables(std::string_view db) {
  const std::string dir(db);
  if (!util::path_exists(dir)) return std::vector<std::string>{};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> entries, util::list_dir(dir));
  std::vector<std::string> names;
  for (auto& e : entries) {
    if (util::is_directory(util::join_path(dir, e)) && has_manifest(db, e)) names.push_back(e);
  }
  QM_ASSIGN_OR_RETURN(std::vector<std::string> views, list_materialized_views(db));
  names.insert(names.end(), views.begin(), views.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

util::Status drop_table(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  if (is_materialized_view(db, table)) return drop_materialized_view(db, table);
  return util::remove_dir_all(storage::table_dir(db, table));
}

}  // namespace quelmar::persist
