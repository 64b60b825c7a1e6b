/*
 * Normalizes the table names a statement writes and confirms that each one exists.
 * resolve_table_name gives the single spelling. table_exists accepts a table held in memory, a
 * damaged table, a table with an on-disk manifest, or a materialized view. existing_table combines
 * the two steps; when the table is unknown it returns kNotFound, adding a closest-name suggestion
 * and the known tables taken from known_tables.
 */
#include "quelmar/exec/table_names.h"

#include <set>

#include "quelmar/core/table_name.h"
#include "quelmar/exec/text_join.h"
#include "quelmar/util/closest_name.h"

namespace quelmar::exec {
namespace {

// Up to this many tables are listed in the message of an unknown table.
constexpr size_t kListedTables = 10;

// Merges the in-memory tables with the engine's own listing. A failed listing is ignored, so the
// message can still offer the in-memory names. The set removes duplicates and keeps the names
// sorted.
std::set<std::string> known_tables(search::DagRunner& engine) {
  std::set<std::string> names;
  for (const auto& [name, table] : engine.corpus().tables()) names.insert(name);
  if (auto listed = engine.list_tables(); listed.is_ok()) names.insert(listed->begin(), listed->end());
  return names;
}

}  // namespace

util::Result<std::string> resolve_table_name(std::string_view written) { return core::normalize_table_name(written); }

bool table_exists(search::DagRunner& engine, const std::string& table) {
  // A damaged table exists: its use reports the damage rather than an unknown name.
  if (engine.corpus().table(table) != nullptr || !engine.check_table_intact(table).is_ok()) return true;
  // The on-disk manifest and materialized-view checks are made only when the engine has a database
  // path.
  return engine.db_path() && (engine.table_state(table).manifest() || engine.is_materialized_view(table));
}

util::Result<std::string> existing_table(search::DagRunner& engine, std::string_view written) {
  QM_ASSIGN_OR_RETURN(std::string table, resolve_table_name(written));
  if (table_exists(engine, table)) return table;
  const std::set<std::string> names = known_tables(engine);
  const std::vector<std::string> listed(names.begin(), names.end());
  std::string message = "unknown table " + table + util::did_you_mean(table, listed);
  // For example, 3 known tables are listed by name, while 12 are only counted.
  if (names.empty()) {
    message += " (the database has no tables)";
  } else if (names.size() <= kListedTables) {
    message += " (tables: " + join_strings(listed, ", ") + ")";
  } else {
    message += " (" + std::to_string(names.size()) + " tables; SHOW TABLES lists them)";
  }
  return util::err(util::ErrorCode::kNotFound, std::move(message));
}

}  // namespace quelmar::exec
