/*
 * Turns upserts and metadata updates into calls of DagRunner::replace_documents. check_upsert_keys
 * validates an upsert batch first. upsert_documents then gathers the batch's key values, scans the
 * table's ids and metadata for stored documents holding any of them, and passes the new documents
 * and the matched ids to replace_documents. replace_documents numbers the new ids consecutively
 * from the first id the engine returns. For updates, check_metadata_change_names screens the field
 * names, and plan_metadata_update reads the live documents and applies the changes to give
 * documents ready to replace them.
 */
#include "quelmar/exec/upsert.h"

#include <unordered_map>
#include <unordered_set>

namespace quelmar::exec {
namespace {

// Document parts that are not metadata fields: a key or a change naming one would never match a field.
bool reserved_field(std::string_view name) {
  // Names are compared exactly, so a differently cased name such as "Text" passes as a metadata
  // field.
  return name == "text" || name == "id" || name == "embedding" || name == "vector" || name == "sparse";
}

}  // namespace

util::Status check_upsert_keys(const std::vector<core::IngestDoc>& docs, std::string_view key) {
  // An empty key is refused along with the reserved names, since no field could be matched by it.
  if (key.empty() || reserved_field(key))
    return util::Status::error("upsert key '" + std::string(key) + "' must name a metadata field (not text, id, "
                               "embedding, vector or sparse)");
  // Keys are views of the documents' own values, which outlive the loop because `docs` is held by
  // the caller; each value maps to the first document index that carried it.
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto it = docs[i].metadata.find(std::string(key));
    if (it == docs[i].metadata.end())
      return util::Status::error("document " + std::to_string(i) + " has no key field '" + std::string(key) + "'");
    // emplace keeps the earlier index, so if documents 0 and 3 both hold sku='a' the error names
    // "documents 0 and 3"; checking stops at the first duplicate or missing key.
    const auto [first, fresh] = seen.emplace(it->second, i);
    if (!fresh)
      return util::Status::error("documents " + std::to_string(first->second) + " and " + std::to_string(i) +
                                 " have the same key " + std::string(key) + "='" + it->second + "'");
  }
  return util::Status::ok();
}

util::Result<UpsertOutcome> upsert_documents(search::DagRunner& engine, const std::string& table,
                                             std::vector<core::IngestDoc> docs, const std::string& key) {
  // An empty batch returns no ids and replaced = 0 without scanning the table or committing
  // anything.
  if (docs.empty()) return UpsertOutcome{};
  std::unordered_set<std::string> keys;
  // at() assumes every document has the key field, which check_upsert_keys guarantees; equal
  // values from several documents collapse into one set entry.
  for (const core::IngestDoc& d : docs) keys.insert(d.metadata.at(key));
  std::vector<core::DocId> replaced;
  // Every stored document is visited, so all that share a value are collected: two stored
  // documents with sku=7 and one new document with sku=7 give replaced = 2 and one new id.
  QM_RETURN_IF_ERROR(engine.scan_table_id_metadata(table, [&](core::DocId id, const core::Metadata& meta) {
    const auto it = meta.find(key);
    if (it != meta.end() && keys.count(it->second) != 0) replaced.push_back(id);
    return util::Status::ok();
  }));
  UpsertOutcome out;
  // The count is taken before the commit; if replace_documents fails, its error is returned
  // instead of this outcome.
  out.replaced = replaced.size();
  QM_ASSIGN_OR_RETURN(out.ids, replace_documents(engine, table, std::move(docs), replaced));
  return out;
}

util::Result<std::vector<core::IngestDoc>> upsert_rows_to_documents(const sql::Upsert& stmt) {
  bool has_text = false;
  // Column names are validated before any row is read: "text" must appear, other reserved names
  // are refused, and every other name becomes a metadata field.
  for (const std::string& c : stmt.columns) {
    if (c == "text") {
      has_text = true;
    } else if (reserved_field(c)) {
      return util::err("UPSERT sets text and metadata columns only; " + c + " is not one");
    }
  }
  if (!has_text) return util::err("UPSERT needs a text column: every document has a text");
  std::vector<core::IngestDoc> docs(stmt.rows.size());
  for (size_t r = 0; r < stmt.rows.size(); ++r) {
    for (size_t c = 0; c < stmt.columns.size(); ++c) {
      // Values are taken by column position, so each row's c-th value belongs to stmt.columns[c].
      const std::optional<std::string>& value = stmt.rows[r][c];
      if (stmt.columns[c] == "text") {
        // Row numbers in messages are 1-based: the first row is reported as row 1.
        if (!value) return util::err("row " + std::to_string(r + 1) + " has no text (NULL)");
        docs[r].text = *value;
      } else if (value) {
        docs[r].metadata[stmt.columns[c]] = *value;
      }
    }
  }
  return docs;
}

util::Result<std::vector<core::DocId>> replace_documents(search::DagRunner& engine, const std::string& table,
                                                         std::vector<core::IngestDoc> docs,
                                                         const std::vector<core::DocId>& replaced) {
  // The count is saved before `docs` is moved into the engine.
  const size_t count = docs.size();
  QM_ASSIGN_OR_RETURN(const uint64_t first, engine.replace_documents(table, std::move(docs), replaced));
  std::vector<core::DocId> out(count);
  // The new ids are numbered consecutively from the returned first id: first = 100 with three
  // documents gives 100, 101, 102.
  for (size_t i = 0; i < count; ++i) out[i] = first + i;
  return out;
}

util::Status check_metadata_change_names(const MetadataChanges& changes) {
  for (const auto& [name, value] : changes) {
    // std::map iterates in name order, so the first offending name in that order is the one
    // reported.
    if (name.empty() || reserved_field(name))
      return util::Status::error("update changes metadata fields only; '" + name +
                                 "' is not one (text, id, embedding, vector and sparse are not)");
  }
  return util::Status::ok();
}

util::Result<UpdatePlan> plan_metadata_update(search::DagRunner& engine, const std::string& table,
                                              const std::vector<core::DocId>& ids, const MetadataChanges& changes) {
  UpdatePlan plan;
  std::unordered_set<core::DocId> seen;
  // Duplicates are dropped while the first occurrence's position is kept: [5, 3, 5] becomes [5,
  // 3]. Each stored document is then moved from at most once below.
  for (core::DocId id : ids)
    if (seen.insert(id).second) plan.ids.push_back(id);
  // A single fetch covers all distinct ids.
  QM_ASSIGN_OR_RETURN(search::FetchedDocs fetched, engine.fetch_documents(table, plan.ids));
  std::unordered_map<core::DocId, core::StoredDoc*> live;
  for (auto& [id, doc] : fetched)
    if (doc) live.emplace(id, &*doc);
  for (core::DocId id : plan.ids) {
    const auto it = live.find(id);
    // An id with no live document goes to `missing` and produces no document, so `docs` lines up
    // with `ids` only when `missing` is empty.
    if (it == live.end()) {
      plan.missing.push_back(id);
      continue;
    }
    core::StoredDoc& stored = *it->second;
    // The stored parts are moved, not copied; this is sound only because every id appears once in
    // plan.ids.
    core::IngestDoc doc{std::move(stored.text), std::move(stored.embedding), std::move(stored.metadata),
                        std::move(stored.sparse)};
    for (const auto& [name, value] : changes) {
      // A value sets the field and an absent value erases it; erasing a field the document lacks
      // changes nothing.
      if (value) {
        doc.metadata[name] = *value;
      } else {
        doc.metadata.erase(name);
      }
    }
    plan.docs.push_back(std::move(doc));
  }
  return plan;
}

}  // namespace quelmar::exec
