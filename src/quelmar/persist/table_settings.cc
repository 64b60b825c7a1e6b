/*
 * Reads and writes per-table settings kept in the table's manifest, and formats the texts that
 * describe a table. Each setter loads the whole manifest, changes one field and saves it back;
 * each getter falls back to a fixed default when there is no manifest. Some setters create the
 * table on disk when it has no manifest (via `load_manifest_or_new` or `ensure_table_on_disk`),
 * while `set_table_segment_workers` and `set_table_graph_build` answer "not found" instead. The
 * formatting helpers and `ingest_thread_count` touch no files.
 */
#include "quelmar/persist/table_settings.h"

#include <algorithm>

#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/tables.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/env.h"
#include "quelmar/util/parallelism.h"

namespace quelmar::persist {

util::Result<uint32_t> table_segment_workers(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // Falls back to the machine's parallelism both when there is no manifest and when the manifest
  // leaves the setting unset.
  if (!m || !m->segment_workers) return static_cast<uint32_t>(util::machine_parallelism());
  // A stored 0 is raised to 1, so callers always get at least one worker.
  return std::max<uint32_t>(*m->segment_workers, 1);
}

util::Status set_table_segment_workers(std::string_view db, std::string_view table, uint32_t n) {
  // Zero is rejected before the manifest is read, so a bad value never touches the disk.
  if (n == 0) return util::Status::error("segment_workers must be >= 1");
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // Unlike the embedding-function and tokenizer setters, this one never creates the table.
  if (!m) return util::Status::error("table " + std::string(table) + " not found");
  m->segment_workers = n;
  return save_manifest(db, table, *m);
}

util::Result<std::optional<dense::hnsw::GraphBuild>> table_graph_build(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // An empty optional inside an ok result means "no setting", which is different from a load
  // error.
  if (!m || !m->graph_build) return std::optional<dense::hnsw::GraphBuild>{};
  // The stored text is parsed again on every read; per the header, text that names no build yields
  // an empty optional here too.
  return dense::hnsw::parse_graph_build(*m->graph_build);
}

util::Status set_table_graph_build(std::string_view db, std::string_view table, std::string_view build) {
  // Validation comes first, so an invalid name fails without reading the manifest.
  const auto parsed = dense::hnsw::parse_graph_build(build);
  if (!parsed) return util::Status::error(dense::hnsw::kGraphBuildNamesError);
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  if (!m) return util::Status::error("table " + std::string(table) + " not found");
  // What is saved is the canonical name of the parsed build, not the caller's text.
  m->graph_build = std::string(dense::hnsw::graph_build_name(*parsed));
  return save_manifest(db, table, *m);
}

util::Status set_table_embedding_function(std::string_view db, std::string_view table,
                                          const storage::EmbeddingFunctionSetting& setting) {
  // The name is checked before `load_manifest_or_new` can create a manifest for a table that did
  // not exist.
  QM_RETURN_IF_ERROR(check_table_name(table));
  QM_ASSIGN_OR_RETURN(storage::TableManifestFile m, load_manifest_or_new(db, table));
  m.embedding_function = setting;
  return save_manifest(db, table, m);
}

void apply_table_graph_build(std::string_view db, std::string_view table, index::CorpusStore& corpus) {
  index::TableCorpus* t = corpus.table(table);
  if (t == nullptr) return;
  const auto build = table_graph_build(db, table);
  // A manifest that fails to load is treated like an unset setting, leaving the corpus on the
  // process default.
  t->set_graph_build(build.is_ok() ? *build : std::nullopt);
}

void apply_table_graph_build(const storage::TableManifestFile* manifest, std::string_view table,
                             index::CorpusStore& corpus) {
  index::TableCorpus* t = corpus.table(table);
  if (t == nullptr) return;
  // A null manifest or a manifest with no setting gives no build; otherwise the stored text is
  // parsed here.
  const bool named = manifest != nullptr && manifest->graph_build;
  t->set_graph_build(named ? dense::hnsw::parse_graph_build(*manifest->graph_build) : std::nullopt);
}

util::Result<uint32_t> table_segment_count(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  if (!m) return kDefaultSegmentCount;
  // Never below kDefaultSegmentCount: 2 listed segments give 4, 7 give 7.
  return static_cast<uint32_t>(std::max<size_t>(kDefaultSegmentCount, m->segments.size()));
}

util::Result<storage::ManifestIndexMode> table_index_mode(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // A table without a manifest is treated as merged.
  return m ? m->index_mode : storage::ManifestIndexMode::Merged;
}

util::Result<storage::QueryMode> table_query_mode(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // A table without a manifest is queried by fanning out over its segments.
  return m ? m->query_mode : storage::QueryMode::SegmentFanout;
}

util::Status mark_table_segment_only(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  // Creates the manifest if the table has none yet, so a new table can start out segment-only.
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_or_new(db, table));
  m.index_mode = storage::ManifestIndexMode::SegmentOnly;
  return save_manifest(db, table, m);
}

util::Status mark_table_merged(std::string_view db, std::string_view table) {
  QM_RETURN_IF_ERROR(check_table_name(table));
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  // With no manifest or no change, nothing is written, and no table is created just to record the
  // default.
  if (!m || m->index_mode == storage::ManifestIndexMode::Merged) return util::Status::ok();
  m->index_mode = storage::ManifestIndexMode::Merged;
  return save_manifest(db, table, *m);
}

core::TypedColumns table_column_types_ordered(std::string_view db, std::string_view table) {
  auto m = load_manifest_if_present(db, table);
  // A load error is swallowed and reads as "no column types", the same answer as for a table
  // without a manifest.
  if (!m.is_ok() || !*m) return {};
  return (*m)->column_types;
}

// Keys are the names exactly as stored, so two names differing only in case stay separate entries.
ColumnTypeMap table_column_types(std::string_view db, std::string_view table) {
  ColumnTypeMap out;
  // Of two entries with one name the later wins, as inserting a list into a map does.
  for (auto& [name, type] : table_column_types_ordered(db, table)) out.insert_or_assign(name, type);
  return out;
}

util::Status set_table_column_types(std::string_view db, std::string_view table, const core::TypedColumns& types) {
  // Returns before `ensure_table_on_disk`, so an empty list never creates a table.
  if (types.empty()) return util::Status::ok();
  QM_RETURN_IF_ERROR(ensure_table_on_disk(db, table));
  // Uses a plain load rather than `load_manifest_if_present` because the manifest must exist after
  // `ensure_table_on_disk`; a missing one is an error here.
  QM_ASSIGN_OR_RETURN(auto m, storage::TableManifestFile::load(manifest_path(db, table)));
  m.set_column_types(types);
  return save_manifest(db, table, m);
}

util::Result<std::optional<sparse::TokenizerKind>> table_tokenizer(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto m, load_manifest_if_present(db, table));
  if (!m) return std::optional<sparse::TokenizerKind>{};
  // Any manifest yields a tokenizer; only a table without a manifest gives none.
  return std::optional<sparse::TokenizerKind>(m->tokenizer);
}

util::Status set_table_tokenizer(std::string_view db, std::string_view table, sparse::TokenizerKind kind) {
  QM_RETURN_IF_ERROR(ensure_table_on_disk(db, table));
  QM_ASSIGN_OR_RETURN(auto m, storage::TableManifestFile::load(manifest_path(db, table)));
  // An unchanged tokenizer skips the save.
  if (m.tokenizer == kind) return util::Status::ok();
  m.tokenizer = kind;
  return save_manifest(db, table, m);
}

util::Status alter_table_column_type(std::string_view db, std::string_view table, std::string_view column,
                                     const core::ColumnTypeSpec& type) {
  QM_RETURN_IF_ERROR(ensure_table_on_disk(db, table));
  QM_ASSIGN_OR_RETURN(auto m, storage::TableManifestFile::load(manifest_path(db, table)));
  // Both the match and a newly appended entry use the lower-cased name.
  std::string lowered = util::lower_ascii(column);
  auto it = std::find_if(m.column_types.begin(), m.column_types.end(),
                         [&](const auto& entry) { return util::equals_ignore_ascii_case(entry.first, lowered); });
  // A match keeps its stored name; for example, altering "Title" when "title" is stored replaces
  // the type of "title", while a new "Year" is appended as "year".
  if (it != m.column_types.end()) {
    it->second = type;
  } else {
    m.column_types.emplace_back(std::move(lowered), type);
  }
  return save_manifest(db, table, m);
}

std::string format_alter_column_type_message(std::string_view table, std::string_view column,
                                             const core::ColumnTypeSpec& type, bool needs_rewrite,
                                             const std::optional<std::string>& note) {
  std::string out = "ok: set column " + std::string(column) + " type " + type.sql_name() + " on " + std::string(table);
  // A note takes precedence; the compaction hint appears only when a rewrite is needed and there
  // is no note.
  if (note) {
    out += "; " + *note;
  } else if (needs_rewrite) {
    out += " (run COMPACT TABLE " + std::string(table) + " FULL to rewrite segments)";
  }
  return out;
}

// One field per line in a fixed order; the segment and worker lines appear only when given. Index
// names are joined by ", " (["a", "b"] gives "indexes: a, b"), and column types follow as an
// indented section only when there are any.
std::string format_describe_table(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                  std::optional<uint64_t> segment_count, std::optional<uint64_t> segment_workers,
                                  const std::vector<std::string>& index_names,
                                  const core::TypedColumns& column_types) {
  std::string out = "table: " + std::string(table);
  out += "\nrows: " + std::to_string(rows);
  out += "\nvector_dim: " + (vector_dim ? std::to_string(*vector_dim) : std::string("none"));
  if (segment_count) out += "\nsegments: " + std::to_string(*segment_count);
  if (segment_workers) out += "\nsegment_workers: " + std::to_string(*segment_workers);
  out += "\nindexes: ";
  if (index_names.empty()) {
    out += "none";
  } else {
    for (size_t i = 0; i < index_names.size(); ++i) out += (i ? ", " : "") + index_names[i];
  }
  if (!column_types.empty()) {
    out += "\ncolumn_types:";
    for (const auto& [name, type] : column_types) out += "\n  " + name + " " + type.sql_name();
  }
  return out;
}

std::string format_create_table_ddl(std::string_view table, const core::TypedColumns& column_types,
                                    std::string_view using_clause) {
  // Without column types there are no parentheses: table t gives "CREATE TABLE t USING " followed
  // by the clause.
  std::string out = "CREATE TABLE " + std::string(table);
  if (!column_types.empty()) {
    out += " (";
    for (size_t i = 0; i < column_types.size(); ++i)
      out += (i ? ", " : "") + column_types[i].first + " " + column_types[i].second.sql_name();
    out += ")";
  }
  out += " USING " + std::string(using_clause);
  return out;
}

size_t ingest_thread_count() {
  constexpr uint64_t kMaxThreads = 32;
  // A value of 0, or an unset variable, falls back to the machine's parallelism; 64 is capped to
  // 32.
  if (auto n = util::env_unsigned("QUELMAR_INGEST_THREADS"); n && *n > 0) return std::min(*n, kMaxThreads);
  // The machine's parallelism is capped at 32 as well.
  return std::min<size_t>(util::machine_parallelism(), kMaxThreads);
}

}  // namespace quelmar::persist
