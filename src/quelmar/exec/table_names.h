// The tables a statement names: the one spelling every entry point agrees on, and whether the table
// exists, so that a statement on a table nobody created fails instead of answering about nothing.
#pragma once

#include <string>
#include <string_view>

#include "quelmar/search/dag_runner.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// The lower-cased name after the engine-wide name check (core/table_name.h).
util::Result<std::string> resolve_table_name(std::string_view written);

// A table held in memory by this handle, a table on disk, or a materialized view.
bool table_exists(search::DagRunner& engine, const std::string& table);

// The resolved name of a table that exists; otherwise "unknown table {name}", followed by the tables that
// do exist when there are few.
util::Result<std::string> existing_table(search::DagRunner& engine, std::string_view written);

}  // namespace quelmar::exec
