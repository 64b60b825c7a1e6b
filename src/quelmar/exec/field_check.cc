/*
 * Checks that the fields a query names exist in its table, turning an unknown name into an
 * invalid-argument error with a closest-name suggestion. field_known tries the cheap answers
 * first: the built-in names, the declared column types, the in-memory corpus's field names and the
 * fields the engine has remembered. Only after those does it scan row metadata, and it remembers a
 * hit so the next check of that field skips the scan. check_fields_exist loads the declared types
 * once, checks each name in order and stops at the first unknown one. predicate_columns and
 * check_predicate_fields feed it the columns of a WHERE.
 */
#include "quelmar/exec/field_check.h"

#include <algorithm>

#include "quelmar/exec/select.h"
#include "quelmar/util/closest_name.h"

namespace quelmar::exec {
namespace {

// A linear search keeps first-appearance order, which is enough for the few columns of one
// predicate.
void add_once(const std::string& name, std::vector<std::string>& out) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

}  // namespace

util::Result<bool> field_known(search::DagRunner& engine, const std::string& table, const std::string& name,
                               const ColumnTypes& types) {
  if (name == "id" || name == "score" || name == "text" || types.count(name)) return true;
  if (const index::TableCorpus* t = engine.corpus().table(table); t != nullptr && !t->docs().empty())
    if (t->field_names().count(name)) return true;
  if (engine.field_seen(table, name)) return true;
  // The status text is only a sentinel. Returning an error is what stops the scan, so `found`, not
  // the status, tells whether the field was seen.
  static const std::string kFound = "found";
  bool found = false;
  const util::Status scanned = engine.scan_table_id_metadata(table, [&](core::DocId, const core::Metadata& metadata) {
    if (!metadata.count(name)) return util::Status::ok();
    found = true;
    return util::Status::error(kFound);  // stops the scan
  });
  if (found) {
    engine.remember_field(table, name);
    return true;
  }
  // Reached only when no row had the field. A failed scan is then returned as its own error, not
  // reported as an unknown field.
  if (!scanned.is_ok()) return scanned.detail();
  return false;
}

util::Status check_fields_exist(search::DagRunner& engine, const std::string& table,
                                const std::vector<std::string>& names, std::string_view where) {
  // An empty list succeeds without loading the declared types.
  if (names.empty()) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, table));
  for (const std::string& name : names) {
    QM_ASSIGN_OR_RETURN(const bool known, field_known(engine, table, name, types));
    if (known) continue;
    // Suggestions cover id, text, the declared columns and the corpus's field names. score is
    // accepted above but is never offered as a suggestion.
    std::vector<std::string> candidates = {"id", "text"};
    for (const auto& [column, type] : types) candidates.push_back(column);
    if (const index::TableCorpus* t = engine.corpus().table(table))
      candidates.insert(candidates.end(), t->field_names().begin(), t->field_names().end());
    return util::err(util::ErrorCode::kInvalidArgument,
                     "unknown field " + name + " in " + std::string(where) + util::did_you_mean(name, candidates) +
                         " (no document of " + table + " has it and the table does not declare it)");
  }
  return util::Status::ok();
}

util::Status check_predicate_fields(search::DagRunner& engine, const std::string& table,
                                    const sql::WherePred& predicate) {
  std::vector<std::string> fields;
  predicate_columns(predicate, fields);
  return check_fields_exist(engine, table, fields, "WHERE");
}

void predicate_columns(const sql::WherePred& predicate, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        // AND and OR recurse into their members. Because every leaf goes through add_once, each
        // column appears once across the whole tree.
        if constexpr (std::is_same_v<T, sql::WherePred::And> || std::is_same_v<T, sql::WherePred::Or>) {
          for (const sql::WherePred& p : node.preds) predicate_columns(p, out);
        } else if constexpr (std::is_same_v<T, sql::WherePred::FuncCompare>) {
          std::vector<std::string> inner;
          // A function comparison contributes every column its expression reads, gathered first
          // and then deduplicated into out.
          collect_columns(node.expr, inner);
          for (const auto& c : inner) add_once(c, out);
        } else {
          // Every other node kind names a single column.
          add_once(node.column, out);
        }
      },
      predicate.node);
}

}  // namespace quelmar::exec
