// DELETE and UPDATE over the rows a WHERE selects, and the id lookups of `WHERE id = N` / `id IN (...)`.
#include <string>
#include <unordered_set>

#include "quelmar/core/typed_values.h"
#include "quelmar/exec/field_check.h"
#include "quelmar/exec/select.h"
#include "quelmar/exec/unicode_case.h"
#include "quelmar/exec/upsert.h"
#include "quelmar/util/env.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

using sql::WherePred;

std::optional<core::DocId> read_id(const std::string& value) {
  return util::parse_unsigned_decimal(util::trim_unicode(value));
}

// The rows a DELETE or UPDATE changes: those the WHERE selects (after its fields are checked), every row
// without one.
util::Result<std::vector<core::DocId>> rows_to_change(search::DagRunner& engine, const std::string& table,
                                                      const std::optional<WherePred>& where) {
  if (where) QM_RETURN_IF_ERROR(check_predicate_fields(engine, table, *where));
  return matching_row_ids(engine, table, where, now_millis());
}

// UPDATE's values are checked before any row is read: each must fit its column's declared type.
util::Status check_update_values(search::DagRunner& engine, const std::string& table, const MetadataChanges& changes) {
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, table));
  for (const auto& [field, value] : changes) {
    const auto type = types.find(field);
    if (!value || type == types.end() || core::value_fits_type(type->second, *value)) continue;
    if (type->second == core::ColumnType::Vector)
      return util::err(util::ErrorCode::kInvalidArgument,
                       "column " + field + " holds vectors; UPDATE sets metadata values only");
    return util::err(util::ErrorCode::kInvalidArgument,
                     "value '" + *value + "' does not fit column " + field + " of type " +
                         std::string(core::column_type_name(type->second)) + "; nothing was updated");
  }
  return util::Status::ok();
}

}  // namespace

std::optional<std::vector<core::DocId>> direct_id_lookup(const WherePred& predicate) {
  if (const auto* p = std::get_if<WherePred::Compare>(&predicate.node)) {
    if (p->column != "id" || p->op != sql::CompareOp::Eq) return std::nullopt;
    const auto id = read_id(p->value);
    if (!id) return std::nullopt;
    return std::vector<core::DocId>{*id};
  }
  if (const auto* p = std::get_if<WherePred::In>(&predicate.node)) {
    if (p->column != "id") return std::nullopt;
    std::vector<core::DocId> ids;
    ids.reserve(p->values.size());
    for (const std::string& v : p->values) {
      const auto id = read_id(v);
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
    return ids;
  }
  if (const auto* p = std::get_if<WherePred::Or>(&predicate.node)) {
    std::vector<core::DocId> ids;
    for (const WherePred& branch : p->preds) {
      const auto part = direct_id_lookup(branch);
      if (!part) return std::nullopt;
      ids.insert(ids.end(), part->begin(), part->end());
    }
    return ids;
  }
  return std::nullopt;
}

util::Result<uint64_t> run_delete(search::DagRunner& engine, const std::string& table,
                                  const std::optional<WherePred>& predicate) {
  const std::string name = unicode_lower(table);
  QM_ASSIGN_OR_RETURN(const std::vector<core::DocId> ids, rows_to_change(engine, name, predicate));
  if (ids.empty()) return uint64_t{0};
  // The ids are live rows just read: one commit tombstones them all.
  return engine.delete_by_ids(name, ids);
}

util::Result<uint64_t> run_update(search::DagRunner& engine, const std::string& table, const sql::Update& stmt) {
  MetadataChanges changes;
  std::vector<std::string> fields;
  for (const auto& [field, value] : stmt.assignments) {
    changes.emplace(field, value);
    fields.push_back(field);
  }
  QM_RETURN_IF_ERROR(check_metadata_change_names(changes));
  QM_RETURN_IF_ERROR(check_fields_exist(engine, table, fields, "SET"));
  QM_RETURN_IF_ERROR(check_update_values(engine, table, changes));
  QM_ASSIGN_OR_RETURN(const std::vector<core::DocId> ids, rows_to_change(engine, table, stmt.where_clause));
  if (ids.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(UpdatePlan plan, plan_metadata_update(engine, table, ids, changes));
  if (plan.docs.empty()) return uint64_t{0};
  // Segments are immutable and a tombstoned id is never reused, so the updated rows are written anew
  // (new ids) and the old ones deleted, in one commit.
  QM_ASSIGN_OR_RETURN(const std::vector<core::DocId> fresh,
                      replace_documents(engine, table, std::move(plan.docs), plan.ids));
  return uint64_t{fresh.size()};
}

util::Result<uint64_t> delete_live_ids(search::DagRunner& engine, const std::string& name,
                                       std::vector<core::DocId> ids) {
  if (engine.db_path() && !ids.empty()) {
    // Only live rows are tombstoned: a tombstone for an id not yet assigned would hide (and let a merge
    // purge) the document that later receives it, and would make the row count too small.
    QM_ASSIGN_OR_RETURN(const search::FetchedDocs live, engine.fetch_documents(name, ids));
    std::unordered_set<core::DocId> found;
    for (const auto& [id, doc] : live)
      if (doc) found.insert(id);
    std::erase_if(ids, [&](core::DocId id) { return found.count(id) == 0; });
    if (ids.empty()) return uint64_t{0};
  }
  return engine.delete_by_ids(name, ids);
}

}  // namespace quelmar::exec
