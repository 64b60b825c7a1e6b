// Upserts by a metadata key and metadata updates: each replaces stored documents by new ones in one
// commit (DagRunner::replace_documents), so a crash leaves the old documents or the new, never both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/ast.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// Input errors, checked before anything is read or written: a key that is not a metadata field name, a
// document without the key field, two documents with the same key value.
util::Status check_upsert_keys(const std::vector<core::IngestDoc>& docs, std::string_view key);

// Replaces every live document whose `key` field equals a document's (all of them, when several share
// the value) and adds the documents without a match, in one commit. Call check_upsert_keys first.
struct UpsertOutcome {
  std::vector<core::DocId> ids;  // the new ids, in the order of the documents
  uint64_t replaced = 0;         // how many stored documents they replaced
};
util::Result<UpsertOutcome> upsert_documents(search::DagRunner& engine, const std::string& table,
                                             std::vector<core::IngestDoc> docs, const std::string& key);

// The documents of an UPSERT statement's rows: the "text" column is the text, the others are metadata.
util::Result<std::vector<core::IngestDoc>> upsert_rows_to_documents(const sql::Upsert& stmt);

// DagRunner::replace_documents, answering with the new ids in the order of `docs`.
util::Result<std::vector<core::DocId>> replace_documents(search::DagRunner& engine, const std::string& table,
                                                         std::vector<core::IngestDoc> docs,
                                                         const std::vector<core::DocId>& replaced);

// Field → new value; an absent value removes the field.
using MetadataChanges = std::map<std::string, std::optional<std::string>>;

// The live documents of `ids` (each once, in the order given) with `changes` applied, read for an update;
// `missing` receives the ids that are not live documents of the table.
struct UpdatePlan {
  std::vector<core::DocId> ids;
  std::vector<core::IngestDoc> docs;
  std::vector<core::DocId> missing;
};
util::Result<UpdatePlan> plan_metadata_update(search::DagRunner& engine, const std::string& table,
                                              const std::vector<core::DocId>& ids, const MetadataChanges& changes);

// "field 'text' is not a metadata field ..." for the names a change may not touch.
util::Status check_metadata_change_names(const MetadataChanges& changes);

}  // namespace quelmar::exec
