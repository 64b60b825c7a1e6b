// Table names become directory names, SQL identifiers and the keys of the engine's table registry, so
// every entry point (Python methods, SQL statements, the worker) sends a name through this one check
// before any path is built from it.
#pragma once

#include <string>
#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::core {

// A name is "table" or "namespace.table"; each part is an ASCII word (letters, digits, underscores) that
// does not start with a digit, so the same name can be written in SQL. Letters are case-insensitive.
// Parts starting with "_" are the engine's own (such as the "_views" directory), as is the name of any
// file the engine keeps beside the tables. `what` names the object in messages ("table", "view").
util::Status check_table_name(std::string_view name, std::string_view what = "table");

// The one spelling of a valid name: lower-cased.
util::Result<std::string> normalize_table_name(std::string_view name, std::string_view what = "table");

}  // namespace quelmar::core
