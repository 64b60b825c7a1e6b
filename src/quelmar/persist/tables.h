// Table directories: creating a table on disk, listing and dropping tables (materialized views count
// as tables for listing and dropping).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::persist {

// Saves a new manifest (creating the table directory) unless the table already has one.
util::Status ensure_table_on_disk(std::string_view db, std::string_view table);

// Whether the directory of `table` can be used as one: readable and listable (an unreadable one is the OS
// error naming it, e.g. EACCES), and not a symbolic link that leads outside the database directory.
// Returns 0 (documents) so that a table load can start from it.
util::Result<uint64_t> check_table_dir_readable(std::string_view db, std::string_view table);

// Tables (directories holding "manifest.json") and materialized views, sorted bytewise, unique. A
// missing database directory has none.
util::Result<std::vector<std::string>> list_tables(std::string_view db);

// Drops a materialized view of that name, or else removes the table directory with everything in it
// (a missing directory is fine). The SQL catalog is not touched.
util::Status drop_table(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
