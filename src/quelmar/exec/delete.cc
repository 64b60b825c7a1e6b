// DELETE by id and the id lookups of `WHERE id = N` / `id IN (...)`.
#include <string>
#include <unordered_set>

#include "quelmar/exec/select.h"
#include "quelmar/exec/unicode_case.h"
#include "quelmar/util/env.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

using sql::WherePred;

constexpr const char* kDeleteNeedsWhere = "DELETE requires a WHERE clause (use DROP TABLE to remove all rows)";
constexpr const char* kDeleteIdOnly = "DELETE only supports `id = N` or `id IN (...)`";
constexpr const char* kDeleteShapes = "DELETE WHERE supports only `id = N` or `id IN (...)` in this version";

std::optional<core::DocId> read_id(const std::string& value) {
  return util::parse_unsigned_decimal(util::trim_unicode(value));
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

util::Result<std::vector<core::DocId>> ids_from_delete_pred(const WherePred& predicate) {
  auto read = [](const std::string& value) -> util::Result<core::DocId> {
    const auto id = read_id(value);
    if (!id) return util::err("DELETE id value must be an integer, got '" + value + "'");
    return *id;
  };
  if (const auto* p = std::get_if<WherePred::Compare>(&predicate.node)) {
    if (p->column != "id") return util::err(kDeleteShapes);
    if (p->op != sql::CompareOp::Eq) return util::err(kDeleteIdOnly);
    QM_ASSIGN_OR_RETURN(const core::DocId id, read(p->value));
    return std::vector<core::DocId>{id};
  }
  if (const auto* p = std::get_if<WherePred::In>(&predicate.node)) {
    if (p->column != "id") return util::err(kDeleteShapes);
    std::vector<core::DocId> ids;
    for (const std::string& v : p->values) {
      QM_ASSIGN_OR_RETURN(const core::DocId id, read(v));
      ids.push_back(id);
    }
    return ids;
  }
  if (const auto* p = std::get_if<WherePred::Or>(&predicate.node)) {
    std::vector<core::DocId> ids;
    for (const WherePred& branch : p->preds) {
      QM_ASSIGN_OR_RETURN(const std::vector<core::DocId> part, ids_from_delete_pred(branch));
      ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
  }
  return util::err(kDeleteShapes);
}

util::Result<uint64_t> run_delete(search::DagRunner& engine, const std::string& table,
                                  const std::optional<WherePred>& predicate) {
  if (!predicate) return util::err(kDeleteNeedsWhere);
  QM_ASSIGN_OR_RETURN(std::vector<core::DocId> ids, ids_from_delete_pred(*predicate));
  return delete_live_ids(engine, unicode_lower(table), std::move(ids));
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
