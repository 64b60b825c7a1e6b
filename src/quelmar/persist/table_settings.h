// Per-table settings kept in the manifest and the texts that describe a table. None of these loads
// segments or builds indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

inline constexpr uint32_t kDefaultSegmentCount = 4;

// The manifest's "segment_workers" raised to 1; the machine's parallelism when null or without manifest.
util::Result<uint32_t> table_segment_workers(std::string_view db, std::string_view table);
// "segment_workers must be >= 1", "table {} not found".
util::Status set_table_segment_workers(std::string_view db, std::string_view table, uint32_t n);
// max(4, listed segments); 4 without a manifest.
util::Result<uint32_t> table_segment_count(std::string_view db, std::string_view table);
// The table's graph build setting; absent without a manifest, without the setting, or when the stored
// text names no build (the process default then applies).
util::Result<std::optional<dense::hnsw::GraphBuild>> table_graph_build(std::string_view db, std::string_view table);
// "graph_build must be 'exact' or 'diversified'", "table {} not found".
util::Status set_table_graph_build(std::string_view db, std::string_view table, std::string_view build);
// Hands the table's graph build setting to its corpus, which then builds its graphs that way (nothing when
// the corpus does not hold the table; an unreadable manifest leaves the process default).
void apply_table_graph_build(std::string_view db, std::string_view table, index::CorpusStore& corpus);
// The same from a manifest at hand (absent: the process default).
void apply_table_graph_build(const storage::TableManifestFile* manifest, std::string_view table,
                             index::CorpusStore& corpus);
util::Result<storage::ManifestIndexMode> table_index_mode(std::string_view db, std::string_view table);
util::Result<storage::QueryMode> table_query_mode(std::string_view db, std::string_view table);
util::Status mark_table_segment_only(std::string_view db, std::string_view table);
// Back to "merged": the table's documents are loaded into memory at every open.
util::Status mark_table_merged(std::string_view db, std::string_view table);

using ColumnTypeMap = std::map<std::string, core::ColumnTypeSpec>;
// Both answer "no column types" without a manifest and when it cannot be loaded.
ColumnTypeMap table_column_types(std::string_view db, std::string_view table);
core::TypedColumns table_column_types_ordered(std::string_view db, std::string_view table);

// An empty list changes nothing; otherwise the table is created on disk if needed and its list replaced.
util::Status set_table_column_types(std::string_view db, std::string_view table, const core::TypedColumns& types);
// The tokenizer recorded in the table's manifest; nothing when the table has no manifest.
util::Result<std::optional<sparse::TokenizerKind>> table_tokenizer(std::string_view db, std::string_view table);
// Records the tokenizer in the manifest (creating the table on disk when needed).
util::Status set_table_tokenizer(std::string_view db, std::string_view table, sparse::TokenizerKind kind);

// Replaces the type of the column whose name matches ignoring ASCII case (its stored name stays), or
// appends the lower-cased name. Existing segments keep their old layout until a merge casts them.
util::Status alter_table_column_type(std::string_view db, std::string_view table, std::string_view column,
                                     const core::ColumnTypeSpec& type);

// "ok: set column {} type {} on {}", then "; {note}" or the rewrite hint.
std::string format_alter_column_type_message(std::string_view table, std::string_view column,
                                             const core::ColumnTypeSpec& type, bool needs_rewrite,
                                             const std::optional<std::string>& note);

std::string format_describe_table(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                  std::optional<uint64_t> segment_count, std::optional<uint64_t> segment_workers,
                                  const std::vector<std::string>& index_names, const core::TypedColumns& column_types);

std::string format_create_table_ddl(std::string_view table, const core::TypedColumns& column_types,
                                    std::string_view using_clause);

// Records the table's embedding function (name and dimension) in its manifest, creating the table on disk
// when needed. (Readers take it from the manifest the table's state holds.)
util::Status set_table_embedding_function(std::string_view db, std::string_view table,
                                          const storage::EmbeddingFunctionSetting& setting);

// QUELMAR_INGEST_THREADS when a positive decimal, else the machine's parallelism; at most 32.
size_t ingest_thread_count();

}  // namespace quelmar::persist
