// The files of materialized views: "_views/{name}/data.json" beside the tables' directories.
//
// data.json (pretty, two-space indentation, no trailing line feed; all keys required on reading):
//   "query"   string — the defining SELECT as rendered by the query formatter
//   "ids"     [u64]  — cached document ids in result order
//   "scores"  [f32]  — the score of each cached row, parallel to "ids"
// A view exists exactly when its directory exists; a data.json that is missing or does not parse makes
// its every use fail with a message naming the file. Running and refreshing the query is the executor's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::persist {

struct MaterializedViewFile {
  std::string query;
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  bool operator==(const MaterializedViewFile&) const = default;
};

// base/"_views"/lower-cased name/"data.json".
std::string view_path(std::string_view base, std::string_view name);
bool is_materialized_view(std::string_view base, std::string_view name);

util::Result<MaterializedViewFile> load_view(std::string_view base, std::string_view name);
util::Result<uint64_t> load_view_row_count(std::string_view base, std::string_view name);

// Creates the view's directory and replaces data.json whole (staging file and rename).
util::Status write_view(std::string_view base, std::string_view name, const MaterializedViewFile& view);

// "materialized view {} does not exist" (the name as given) when there is none.
util::Status drop_materialized_view(std::string_view base, std::string_view name);

// Names of the directories under "_views", sorted bytewise.
util::Result<std::vector<std::string>> list_materialized_views(std::string_view base);

}  // namespace quelmar::persist
