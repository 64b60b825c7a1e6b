#include "quelmar/sql/catalog_store.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "quelmar/util/files.h"
#include "quelmar/util/json_read.h"

namespace quelmar::sql {
namespace {

// Every key of the catalog's objects, nested ones included; a repeat of any of them is an error, while
// repeats of keys the catalog ignores stay ignored.
constexpr std::array<std::string_view, 13> kKnownKeys = {
    "name",     "schema",      "index_mode", "vector_dim",  "sparse_enabled", "graph_enabled", "compression",
    "segments", "columns",     "kind",       "column_type", "enabled",        "block_size"};

// Parses JSON text, reporting the first repeated known key of an object as "duplicate field `key`" (the
// plain parse keeps only one of the values and would hide the repeat).
util::Result<util::Json> parse_rejecting_duplicates(std::string_view text) {
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int /*depth*/, util::Json::parse_event_t event, util::Json& parsed) {
    switch (event) {
      case util::Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case util::Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case util::Json::parse_event_t::key: {
        if (open_objects.empty() || !parsed.is_string()) break;
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second && !duplicate &&
            std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end())
          duplicate = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  util::Json j = util::Json::parse(text, callback, /*allow_exceptions=*/false);
  if (j.is_discarded()) return util::parse_json(text);  // the reader's message for the syntax error
  if (duplicate) return util::err("duplicate field `" + *duplicate + "`");
  return j;
}

}  // namespace

std::string catalog_to_json_text(const Catalog& catalog) {
  util::Json arr = util::Json::array();
  for (const TableManifest* m : catalog.iter_tables()) arr.push_back(to_json(*m));
  return util::dump_pretty(arr);
}

util::Result<Catalog> catalog_from_json_text(std::string_view text) {
  QM_ASSIGN_OR_RETURN(util::Json j, parse_rejecting_duplicates(text));
  QM_RETURN_IF_ERROR(util::json_read::expect_array(j, "a sequence"));
  Catalog catalog;
  for (const auto& entry : j) {
    QM_ASSIGN_OR_RETURN(TableManifest m, table_manifest_from_json(entry));
    catalog.register_table(std::move(m));
  }
  return catalog;
}

util::Result<Catalog> load_catalog(const std::string& root) {
  const std::string path = util::join_path(root, kCatalogFileName);
  if (!util::path_exists(path)) return Catalog{};
  QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
  return catalog_from_json_text(text);
}

util::Status save_catalog(const std::string& root, const Catalog& catalog) {
  return util::replace_file(util::join_path(root, kCatalogFileName), catalog_to_json_text(catalog), "json.tmp",
                            /*durable=*/true);
}

}  // namespace quelmar::sql
