#include "quelmar/persist/views.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quelmar/persist/table_damage.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"
#include "quelmar/util/json_read.h"

namespace quelmar::persist {

namespace jr = util::json_read;

namespace {

std::string view_dir(std::string_view base, std::string_view name) {
  return util::join_path(util::join_path(base, storage::kViewsDir), util::lower_ascii(name));
}

// True unless the data file is certainly absent: one that cannot be looked at is still a view, which
// then says why it fails when used.
bool has_view_data(const std::string& dir) {
  struct stat st;
  const std::string data = util::join_path(dir, storage::kViewDataFile);
  if (::stat(data.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// Removes the view directories a crash left without their data file.
util::Status remove_unfinished_views(std::string_view base) {
  const std::string dir = util::join_path(base, storage::kViewsDir);
  if (!util::path_exists(dir)) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(std::vector<std::string> entries, util::list_dir(dir));
  for (const auto& e : entries) {
    const std::string path = util::join_path(dir, e);
    if (util::is_directory(path) && !has_view_data(path)) QM_RETURN_IF_ERROR(util::remove_dir_all(path));
  }
  return util::Status::ok();
}

util::Result<MaterializedViewFile> view_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct MaterializedViewFile"));
  MaterializedViewFile v;
  QM_ASSIGN_OR_RETURN(const util::Json* query, jr::field(j, "query"));
  QM_ASSIGN_OR_RETURN(v.query, jr::as_string(*query));
  QM_ASSIGN_OR_RETURN(const util::Json* ids, jr::field(j, "ids"));
  QM_RETURN_IF_ERROR(jr::expect_array(*ids, "a sequence"));
  for (const auto& e : *ids) {
    QM_ASSIGN_OR_RETURN(uint64_t id, jr::as_unsigned(e, UINT64_MAX, "u64"));
    v.ids.push_back(id);
  }
  QM_ASSIGN_OR_RETURN(const util::Json* scores, jr::field(j, "scores"));
  QM_RETURN_IF_ERROR(jr::expect_array(*scores, "a sequence"));
  for (const auto& e : *scores) {
    QM_ASSIGN_OR_RETURN(double s, jr::as_number(e));
    v.scores.push_back(static_cast<float>(s));
  }
  // Scores pair with ids by position; a file where they do not is damaged, not a shorter view.
  if (v.ids.size() != v.scores.size()) return util::err("view ids and scores differ in length");
  return v;
}

}  // namespace

std::string view_path(std::string_view base, std::string_view name) {
  return util::join_path(view_dir(base, name), storage::kViewDataFile);
}

// A view is its data file. A directory without one is what a crash between creating the directory and
// renaming the file into it leaves: no view, ignored, and removed by the next view write.
bool is_materialized_view(std::string_view base, std::string_view name) {
  return has_view_data(view_dir(base, name));
}

util::Result<MaterializedViewFile> load_view(std::string_view base, std::string_view name) {
  const std::string path = view_path(base, name);
  auto view = [&]() -> util::Result<MaterializedViewFile> {
    QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
    QM_ASSIGN_OR_RETURN(util::Json j, util::parse_json(text));
    return view_from_json(j);
  }();
  if (!view.is_ok() && is_materialized_view(base, name))
  {
    util::Error cause = view.detail();
    cause.message = with_file(path, cause.message);
    return damaged_table_error(name, std::move(cause));
  }
  return view;
}

util::Result<uint64_t> load_view_row_count(std::string_view base, std::string_view name) {
  QM_ASSIGN_OR_RETURN(MaterializedViewFile v, load_view(base, name));
  return static_cast<uint64_t>(v.ids.size());
}

util::Status write_view(std::string_view base, std::string_view name, const MaterializedViewFile& view) {
  QM_RETURN_IF_ERROR(remove_unfinished_views(base));
  QM_RETURN_IF_ERROR(util::create_dir_all(view_dir(base, name)));
  util::Json j = util::Json::object();
  j["query"] = view.query;
  j["ids"] = view.ids;
  util::Json scores = util::Json::array();
  for (float s : view.scores) scores.push_back(util::json_f32(s));
  j["scores"] = std::move(scores);
  // Through a staging file and a rename, so that a failed write never leaves a truncated view.
  return util::replace_file(view_path(base, name), util::dump_pretty(j), "json.tmp", /*durable=*/true);
}

util::Status drop_materialized_view(std::string_view base, std::string_view name) {
  QM_RETURN_IF_ERROR(remove_unfinished_views(base));
  if (!is_materialized_view(base, name))
    return util::err(util::ErrorCode::kNotFound, "materialized view " + std::string(name) + " does not exist");
  return util::remove_dir_all(view_dir(base, name));
}

util::Result<std::vector<std::string>> list_materialized_views(std::string_view base) {
  const std::string dir = util::join_path(base, storage::kViewsDir);
  if (!util::path_exists(dir)) return std::vector<std::string>{};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> entries, util::list_dir(dir));
  std::vector<std::string> names;
  for (auto& e : entries) {
    if (const std::string path = util::join_path(dir, e); util::is_directory(path) && has_view_data(path))
      names.push_back(e);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quelmar::persist
