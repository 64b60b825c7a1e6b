// "catalog.json" in the database root: the SQL catalog kept from one opening of the database to the
// next, as a pretty-printed JSON array of table manifests.
#pragma once

#include <string>
#include <string_view>

#include "quelmar/sql/catalog.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

inline constexpr std::string_view kCatalogFileName = "catalog.json";

// The text of the file: one array element per entry, in the catalog's order; "[]" when empty.
std::string catalog_to_json_text(const Catalog& catalog);
// Parses the file's text; a later entry replaces an earlier one of the same name. A repeated key in an
// object is an error.
util::Result<Catalog> catalog_from_json_text(std::string_view text);

// A missing file is an empty catalog; unreadable or malformed files return the reader's message.
util::Result<Catalog> load_catalog(const std::string& root);
// Replaces the file through the staging sibling "catalog.json.tmp", with the file and the directory
// fsynced.
util::Status save_catalog(const std::string& root, const Catalog& catalog);

}  // namespace quelmar::sql
