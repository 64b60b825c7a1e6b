/*
 * Builds, refreshes, searches and lists BM25 indexes over a single metadata column of a table in
 * an on-disk database. Each index is a ".bm25.bin" snapshot plus a ".sig" file that holds the
 * table signature from build time. A search compares that signature with the table's current one
 * and rebuilds the index when they differ, then ranks the query over the memory-mapped snapshot
 * and drops tombstoned ids. Build and search check the column name before it becomes part of a
 * file name, and they fail without a database path; listing just returns nothing.
 */
#include "quelmar/search/column_index.h"

#include <algorithm>

#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/search/phrase_filter.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/files.h"

namespace quelmar::search {
namespace {

// Files are named column.<name>.bm25.bin and column.<name>.sig inside the table's indexes
// directory, and column_indexes recovers the names by stripping this prefix and suffix.
constexpr std::string_view kPrefix = "column.";
constexpr std::string_view kIndexSuffix = ".bm25.bin";
constexpr std::string_view kSigSuffix = ".sig";

std::string column_file(std::string_view db, const std::string& table, const std::string& column,
                        std::string_view suffix) {
  return util::join_path(storage::indexes_dir(db, table), std::string(kPrefix) + column + std::string(suffix));
}

// What the index was built from: the table's live row count, its next id in memory and the generation of
// its next segment. Every write of rows adds a segment and every delete changes the count, so a table
// that changed since the build has another signature.
std::string table_signature(DagRunner& engine, const std::string& table) {
  // The signature reads "rows next_id generation", for example "120 130 7". A failed row count is
  // written as 0, and a missing manifest or an in-memory database gives generation 0.
  auto rows = engine.table_row_count(table);
  uint32_t generation = 0;
  if (engine.db_path()) {
    auto manifest = persist::load_manifest_if_present(*engine.db_path(), table);
    if (manifest.is_ok() && *manifest) generation = (*manifest)->next_generation();
  }
  return std::to_string(rows.is_ok() ? *rows : 0) + " " + std::to_string(engine.corpus().next_id(table)) + " " +
         std::to_string(generation);
}

// Column names become file names: one word of letters, digits and underscores.
util::Status check_column(const std::string& column) {
  bool ok = !column.empty();
  // Only ASCII letters, digits and underscores pass, so a name can hold no path separator or dot
  // to reach outside the indexes directory or collide with the suffixes.
  for (char c : column) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) return util::err("invalid column name \"" + column + "\": use letters, digits and underscores");
  return util::Status::ok();
}

util::Result<std::string> require_db(DagRunner& engine) {
  if (!engine.db_path()) return util::err("column indexes require a local on-disk database");
  return *engine.db_path();
}

}  // namespace

bool is_document_text_column(std::string_view column) {
  // The comparison ignores case, so "Text" and "BODY" match as well.
  const std::string lower = util::lower_ascii(column);
  return lower == "text" || lower == "body";
}

util::Status build_column_index(DagRunner& engine, const std::string& table, const std::string& column) {
  QM_RETURN_IF_ERROR(check_column(column));
  QM_ASSIGN_OR_RETURN(const std::string db, require_db(engine));
  QM_ASSIGN_OR_RETURN(const core::TypedColumns types, engine.column_types_for(table));
  // A column declared in the schema must be Text. An undeclared column is accepted only if some
  // row holds it, which is checked after the scan.
  bool declared = false;
  for (const auto& [name, spec] : types) {
    if (name != column) continue;
    if (spec.base != core::ColumnType::Text)
      return util::err("column " + column + " of " + table + " is " + spec.sql_name() +
                       "; a BM25 index needs a text column");
    declared = true;
  }
  // Every live row is a document of the index, so its row count is the table's; rows without the field
  // are empty documents.
  sparse::Bm25Builder builder(engine.tokenizer(table));
  bool seen = false;
  QM_RETURN_IF_ERROR(engine.scan_table_id_metadata(table, [&](core::DocId id, const core::Metadata& metadata) {
    const auto it = metadata.find(column);
    seen = seen || it != metadata.end();
    builder.add(id, it == metadata.end() ? std::string_view{} : std::string_view(it->second));
    return util::Status::ok();
  }));
  // This fails only when the column is both undeclared and absent from every row. A declared
  // column that no row holds yet gets an index of empty documents.
  if (!seen && !declared) return util::err("unknown column " + column + ": no document of " + table + " has it");
  const sparse::Bm25Snapshot snapshot = std::move(builder).finish();
  // The snapshot is written before the signature. If writing the signature fails, the next search
  // finds a stale or unreadable sig and rebuilds.
  QM_RETURN_IF_ERROR(sparse::write_qbm3_file(column_file(db, table, column, kIndexSuffix), snapshot));
  return util::replace_file(column_file(db, table, column, kSigSuffix), table_signature(engine, table), "sig.tmp");
}

util::Result<core::CandidateSet> search_column_index(DagRunner& engine, const std::string& table,
                                                     const std::string& column, std::string_view query, size_t k,
                                                     std::optional<std::pair<float, float>> k1_b) {
  QM_RETURN_IF_ERROR(check_column(column));
  QM_ASSIGN_OR_RETURN(const std::string db, require_db(engine));
  const std::string path = column_file(db, table, column, kIndexSuffix);
  // A missing index is an error and is never built here; only an existing index whose signature is
  // stale gets rebuilt.
  if (!util::path_exists(path)) {
    return util::err("column " + column + " of " + table + " has no BM25 index; build one with CREATE INDEX " +
                     column + "_bm25 ON " + table + " (" + column + ") USING bm25");
  }
  auto sig = util::read_file(column_file(db, table, column, kSigSuffix));
  if (!sig.is_ok() || *sig != table_signature(engine, table)) QM_RETURN_IF_ERROR(build_column_index(engine, table, column));
  QM_ASSIGN_OR_RETURN(const sparse::Bm25Snapshot snapshot, persist::load_bm25_snapshot_mmap(path, nullptr));
  QM_ASSIGN_OR_RETURN(const TombstoneIds* deleted_ids, engine.load_tombstone_ids(table));
  const TombstoneIds& deleted = *deleted_ids;
  // Deleted rows are dropped after ranking, so ask for as many more as there are tombstones.
  const auto [k1, b] = k1_b.value_or(std::make_pair(sparse::kBm25K1, sparse::kBm25B));
  // For example, n = 10 with 3 tombstones asks bm25_search for 13 hits, so 10 live ones remain
  // even if all 3 deleted ids rank; the copy stops once n are kept.
  const auto ranked = [&](size_t n) -> util::Result<core::CandidateSet> {
    core::CandidateSet found = sparse::bm25_search(snapshot, query, n + deleted.size(), k1, b, engine.tokenizer(table));
    core::CandidateSet out;
    for (size_t i = 0; i < found.ids.size() && out.ids.size() < n; ++i)
      if (!deleted.count(found.ids[i])) out.push(found.ids[i], found.scores[i]);
    return out;
  };
  // When the query yields a phrase filter, the filter calls ranked itself to collect k hits.
  // Otherwise the top k live hits are returned as ranked.
  QM_ASSIGN_OR_RETURN(std::optional<PhraseFilter> phrases, phrase_filter_for(engine, table, query, column));
  return phrases ? phrases->gather(k, ranked) : ranked(k);
}

std::vector<std::string> column_indexes(DagRunner& engine, const std::string& table) {
  std::vector<std::string> out;
  if (!engine.db_path()) return out;
  auto entries = util::list_dir(storage::indexes_dir(*engine.db_path(), table));
  if (!entries.is_ok()) return out;
  for (const std::string& e : *entries) {
    // The length test needs a nonempty name between prefix and suffix, so "column..bm25.bin" is
    // skipped, and ".sig" files never match the suffix. Sorting gives a stable order whatever
    // list_dir returns.
    if (e.size() > kPrefix.size() + kIndexSuffix.size() && e.starts_with(kPrefix) && e.ends_with(kIndexSuffix))
      out.push_back(e.substr(kPrefix.size(), e.size() - kPrefix.size() - kIndexSuffix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quelmar::search
