/*
 * Parses SQL text into statements and runs each one through Dispatcher, a visitor with one call
 * operator per statement kind. Each operator produces an SqlOutcome holding a message, an
 * AnalyticsResult, a search result or an SqlError. Dispatcher reaches the engine and the session's
 * root, local directory and binder catalog, so DDL updates the catalog, the engine and disk state
 * in turn. execute_sql checks writability for each statement before visiting it, runs the
 * statements in order and stops at the first error. Most handlers resolve the table name first, so
 * an unknown table fails before any work is done.
 */
#include "quelmar/exec/dispatch.h"

#include <algorithm>

#include "quelmar/core/table_name.h"
#include "quelmar/exec/field_check.h"
#include "quelmar/exec/table_names.h"
#include "quelmar/exec/text_join.h"
#include "quelmar/exec/unicode_case.h"
#include "quelmar/exec/upsert.h"
#include "quelmar/exec/views.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/tables.h"
#include "quelmar/persist/views.h"
#include "quelmar/search/column_index.h"
#include "quelmar/sql/catalog_store.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/sql/parser.h"
#include "quelmar/sql/token_cursor.h"

namespace quelmar::exec {
namespace {

// These statements need an on-disk database, and their handlers test local_dir before doing
// anything else.
constexpr const char* kViewsNeedDisk = "materialized views require a local on-disk database";
constexpr const char* kAlterNeedsDisk = "ALTER COLUMN TYPE requires a local on-disk database";
constexpr const char* kAddColumnNeedsDisk = "ALTER TABLE ADD COLUMN requires a local on-disk database";
// Listed in the error when ADD COLUMN meets an unknown type.
constexpr const char* kColumnTypes = "text, int, float, bool, date, timestamp, json, uuid or vector(N)";

SqlOutcome message(std::string text) { return SqlOutcome{std::move(text)}; }
// Value errors carry no engine code, errno or path.
SqlOutcome value_error(std::string text) { return SqlOutcome{SqlError{SqlErrorKind::Value, std::move(text)}}; }
// An engine failure keeps its kind (an I/O failure stays an OS error with its errno).
SqlOutcome failed(const util::Error& e, SqlErrorKind fallback = SqlErrorKind::Value) {
  // The engine's code, errno and path are copied over; only the kind is chosen by the caller, and
  // it is Value unless the caller names another.
  return SqlOutcome{SqlError{fallback, e.message, e.code, e.sys_errno, e.path}};
}

// Whether a statement changes the database (refused when it is open for reading only).
bool writes(const sql::Stmt& stmt) {
  // Any statement kind not listed as read-only here counts as a write. A new read-only kind must
  // be added here to keep working on a database opened for reading.
  return !std::holds_alternative<sql::Select>(stmt) && !std::holds_alternative<sql::ShowTables>(stmt) &&
         !std::holds_alternative<sql::ShowMaterializedViews>(stmt) && !std::holds_alternative<sql::ShowIndexes>(stmt) &&
         !std::holds_alternative<sql::ShowCreateTable>(stmt) && !std::holds_alternative<sql::Describe>(stmt);
}

// Hybrid, and any value outside the enumerators, print as HYBRID.
std::string mode_word(core::IndexMode mode) {
  switch (mode) {
    case core::IndexMode::Text:
      return "TEXT";
    case core::IndexMode::Vector:
      return "VECTOR";
    case core::IndexMode::Hybrid:
      break;
  }
  return "HYBRID";
}

// A single-column table of names with one value column, as SHOW statements answer.
AnalyticsResult name_table(const char* key_column, const char* value_column, std::vector<std::string> names,
                           const std::vector<uint64_t>& counts) {
  AnalyticsResult out;
  out.group_columns = {key_column};
  out.group_keys = std::move(names);
  out.agg_names = {value_column};
  // One value row is made per count; callers build names and counts in the same loop, so they line
  // up.
  for (const uint64_t c : counts) out.values.push_back({static_cast<double>(c)});
  return out;
}

class Dispatcher {
 public:
  // Holds the session by reference, and engine_ is the session's engine.
  explicit Dispatcher(SqlSession& s) : s_(s), engine_(s.engine) {}

  SqlOutcome operator()(const sql::CreateTable& stmt) {
    // An unknown tokenizer name fails before the table name is even resolved.
    std::optional<sparse::TokenizerKind> tokenizer;
    if (stmt.tokenizer) {
      tokenizer = sparse::parse_tokenizer_kind(*stmt.tokenizer);
      if (!tokenizer) return value_error(sparse::unknown_tokenizer_message(*stmt.tokenizer));
    }
    auto resolved = resolve_table_name(stmt.namespace_name ? *stmt.namespace_name + "." + stmt.table : stmt.table);
    // The recorded tokenizer is checked only when a tokenizer is written and the name also
    // resolves; an unresolvable name is reported just below.
    if (tokenizer && resolved) {
      // A table's terms are fixed by the tokenizer that indexed them: an existing table keeps its own.
      auto recorded = persist::table_tokenizer(s_.root, *resolved);
      if (!recorded) return failed(recorded.detail());
      // recorded holds an optional kind. An absent record means no tokenizer was stored, so
      // nothing can conflict.
      if (*recorded && **recorded != *tokenizer)
        return value_error("table " + *resolved + " already exists with tokenizer '" +
                           std::string(sparse::tokenizer_name(**recorded)) + "'");
    }
    if (!resolved) return failed(resolved.detail());
    const std::string& name = *resolved;
    // Creating a table again would re-declare it silently: an error, or with IF NOT EXISTS nothing, as long
    // as what the statement declares agrees with the table.
    if (table_exists(engine_, name)) {
      if (!stmt.if_not_exists)
        return failed(util::err(util::ErrorCode::kInvalidArgument,
                                "table " + name + " already exists (create_table(..., exist_ok=True) or CREATE TABLE IF NOT EXISTS opens it)"));
      // With IF NOT EXISTS, a matching declaration answers ok and changes nothing, while a
      // differing one is an error.
      if (auto differs = declaration_difference(name, stmt, tokenizer))
        return value_error("table " + name + " already exists with another declaration: " + *differs);
      return message("ok: table " + name + " exists");
    }
    // The statement is bound to the catalog before the table is created in the engine and on disk.
    if (auto st = s_.binder.bind(sql::Stmt{stmt}); !st) return failed(st.detail());
    engine_.ensure_table(name);
    if (auto st = persist::ensure_table_on_disk(s_.root, name); !st) return failed(st.detail());
    // The ASCII tokenizer is not recorded; only a different one is stored and handed to the
    // engine.
    if (tokenizer && *tokenizer != sparse::TokenizerKind::kAscii) {
      if (auto st = persist::set_table_tokenizer(s_.root, name, *tokenizer); !st) return failed(st.detail());
      engine_.set_tokenizer(name, *tokenizer);
    }
    if (!stmt.columns.empty()) {
      core::TypedColumns columns;
      // Each declared type text is parsed into a spec and stored in declaration order.
      for (const auto& [column, type] : stmt.columns) columns.emplace_back(column, core::ColumnTypeSpec::parse(type));
      (void)persist::set_table_column_types(s_.root, name, columns);
    }
    (void)sql::save_catalog(s_.root, s_.binder.catalog());
    return message("ok: created table " + name);
  }

  SqlOutcome operator()(const sql::CreateIndex& stmt) {
    // The index is built first, and it is bound to the catalog under the resolved name only after
    // the build succeeds.
    auto table = existing_table(engine_, stmt.table);
    if (!table) return failed(table.detail());
    if (auto st = create_index_on_column(*table, stmt); !st) return failed(st.detail());
    sql::CreateIndex bound = stmt;
    bound.table = *table;
    if (auto st = s_.binder.bind(sql::Stmt{bound}); !st) return failed(st.detail());
    return message("ok: created index " + stmt.name + " on " + *table + " (" + stmt.column + ") USING " +
                   stmt.using_);
  }

  SqlOutcome operator()(const sql::CreateMaterializedView& stmt) {
    if (!s_.local_dir) return value_error(kViewsNeedDisk);
    // The view name goes through the same name check as a table name, labelled as a view.
    if (auto st = core::check_table_name(stmt.name, "view"); !st) return failed(st.detail());
    auto rows = create_materialized_view(engine_, *s_.local_dir, stmt.name, stmt.select);
    if (!rows) return failed(rows.detail());
    return message("ok: created materialized view " + stmt.name + " (" + std::to_string(*rows) + " rows)");
  }

  SqlOutcome operator()(const sql::RefreshMaterializedView& stmt) {
    if (!s_.local_dir) return value_error(kViewsNeedDisk);
    if (auto st = core::check_table_name(stmt.name, "view"); !st) return failed(st.detail());
    auto rows = refresh_materialized_view(engine_, *s_.local_dir, stmt.name);
    if (!rows) return failed(rows.detail());
    return message("ok: refreshed materialized view " + stmt.name + " (" + std::to_string(*rows) + " rows)");
  }

  SqlOutcome operator()(const sql::DropMaterializedView& stmt) {
    if (!s_.local_dir) return value_error(kViewsNeedDisk);
    if (auto st = core::check_table_name(stmt.name, "view"); !st) return failed(st.detail());
    if (auto st = persist::drop_materialized_view(*s_.local_dir, stmt.name); !st) return failed(st.detail());
    return message("ok: dropped materialized view " + stmt.name);
  }

  // What a CREATE TABLE declares that an existing table does not have: only what the statement writes
  // (columns, USING, the tokenizer) is compared. Nothing when they agree.
  std::optional<std::string> declaration_difference(const std::string& table, const sql::CreateTable& stmt,
                                                    std::optional<sparse::TokenizerKind> tokenizer) {
    // Each part is compared only when the statement writes it. The tokenizer is compared when
    // given, USING when written and a catalog entry exists, and columns when listed and the
    // database is on disk.
    if (tokenizer && *tokenizer != engine_.tokenizer(table))
      return "tokenizer '" + std::string(sparse::tokenizer_name(engine_.tokenizer(table))) + "', not '" +
             std::string(sparse::tokenizer_name(*tokenizer)) + "'";
    const sql::TableManifest* entry = s_.binder.catalog().get(table);
    // USING is compared in upper case, so "using hybrid" matches HYBRID.
    if (stmt.using_written && entry != nullptr && sql::upper_ascii(stmt.using_) != mode_word(entry->index_mode))
      return "USING " + mode_word(entry->index_mode) + ", not USING " + sql::upper_ascii(stmt.using_);
    if (stmt.columns.empty() || !s_.local_dir) return std::nullopt;
    const core::TypedColumns existing = persist::table_column_types_ordered(*s_.local_dir, table);
    std::vector<std::string> have, want;
    for (const auto& [column, spec] : existing) have.push_back(column + " " + spec.sql_name());
    for (const auto& [column, type] : stmt.columns)
      want.push_back(sql::lower_ascii(column) + " " + core::ColumnTypeSpec::parse(type).sql_name());
    // Both sides become sorted "name type" strings, so column order does not matter. For example,
    // existing columns b then a agree with a statement writing A then b with the same types.
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    if (have == want) return std::nullopt;
    return "columns (" + join_strings(have, ", ") + "), not (" + join_strings(want, ", ") + ")";
  }

  // The document text takes the table's own indexes; another text column gets a BM25 index of its own; a
  // dense method indexes the embeddings. Any other pairing is refused rather than answered with "ok".
  util::Status create_index_on_column(const std::string& table, const sql::CreateIndex& stmt) {
    // The method is uppercased and the column lowercased before any check.
    const std::string method = sql::upper_ascii(stmt.using_);
    const std::string column = sql::lower_ascii(stmt.column);
    // The method is judged first: pairing a column with a method that does not exist says nothing useful.
    if (!search::DagRunner::is_index_type(method))
      return util::err(util::ErrorCode::kInvalidArgument, "unsupported index type " + method);
    // BM25, TEXT and SPARSE count as lexical methods.
    const bool lexical = method == "BM25" || method == "TEXT" || method == "SPARSE";
    // On the document text column only lexical methods and HYBRID pass, and they build the table's
    // own index.
    if (search::is_document_text_column(column)) {
      if (!lexical && method != "HYBRID")
        return util::err("USING " + method + " indexes embeddings, not the text column " + column);
      return engine_.create_index(table, stmt.using_);
    }
    // On any other column, a lexical method builds a BM25 index for that column, whichever of the
    // lexical words was used.
    if (lexical) return search::build_column_index(engine_, table, column);
    if (method == "HYBRID")
      return util::err("USING " + method + " indexes the document text only; column " + column +
                       " can have a BM25 index (USING bm25)");
    // A dense method is accepted only on a column named embedding, vector or embeddings.
    if (column != "embedding" && column != "vector" && column != "embeddings")
      return util::err("USING " + method + " indexes the embeddings; column " + column +
                       " holds no embeddings (write the column as embedding)");
    return engine_.create_index(table, stmt.using_);
  }

  SqlOutcome operator()(const sql::AlterSegmentWorkers& stmt) {
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    if (auto st = engine_.set_segment_workers(table, stmt.count); !st) return failed(st.detail());
    return message("ok: set segment_workers=" + std::to_string(stmt.count) + " on " + table);
  }

  SqlOutcome operator()(const sql::AlterColumnType& stmt) {
    if (!s_.local_dir) return value_error(kAlterNeedsDisk);
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    // The column name is lowercased with unicode_lower before the type is stored.
    const std::string column = unicode_lower(stmt.column);
    const core::ColumnTypeSpec spec = core::ColumnTypeSpec::parse(stmt.type_text);
    if (auto st = persist::alter_table_column_type(s_.root, table, column, spec); !st) return failed(st.detail());
    std::optional<std::string> note;
    // With rewrite, a full compaction follows the declaration change, and its segment counts are
    // added to the message.
    if (stmt.rewrite) {
      auto report = engine_.compact_table(table, true);
      if (!report) return failed(report.detail());
      note = "compacted " + std::to_string(report->segments_before) + " -> " + std::to_string(report->segments_after) +
             " segments";
    }
    const auto needs = persist::table_needs_typed_segment_rewrite(s_.root, table);
    // A failed check counts as no rewrite needed; the message reports what the stored segments
    // still require.
    const bool needs_rewrite = needs.is_ok() && *needs;
    return message(persist::format_alter_column_type_message(table, column, spec, needs_rewrite, note));
  }

  // Only the declaration changes: rows stored before it have no value and read the column as NULL.
  SqlOutcome operator()(const sql::AlterAddColumn& stmt) {
    if (!s_.local_dir) return value_error(kAddColumnNeedsDisk);
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    const core::ColumnTypeSpec spec = core::ColumnTypeSpec::parse(stmt.type_text);
    // A vector type is accepted even though it is not a known base type. Any other unknown type is
    // refused with the list of valid types.
    if (!core::known_base_type(stmt.type_text) && spec.base != core::ColumnType::Vector)
      return value_error("unknown column type " + stmt.type_text + " (" + kColumnTypes + ")");
    auto types = declared_column_types(engine_, table);
    if (!types) return failed(types.detail());
    auto known = field_known(engine_, table, stmt.column, *types);
    if (!known) return failed(known.detail());
    // A known field is handled in one of two ways. A declared column, the document text, id or
    // score counts as a duplicate column, while a field only seen in documents is pointed to ALTER
    // COLUMN TYPE.
    if (*known) {
      if (types->count(stmt.column) != 0 || search::is_document_text_column(stmt.column) || stmt.column == "id" ||
          stmt.column == "score")
        return value_error("table " + table + " already has a column " + stmt.column);
      return value_error("documents of " + table + " already hold a field " + stmt.column + "; ALTER TABLE " + table +
                         " ALTER COLUMN " + stmt.column + " TYPE " + spec.sql_name() + " declares its type");
    }
    // Only the declaration is stored; no existing row is rewritten.
    if (auto st = persist::alter_table_column_type(s_.root, table, stmt.column, spec); !st) return failed(st.detail());
    return message("ok: added column " + stmt.column + " " + spec.sql_name() + " to " + table);
  }

  SqlOutcome operator()(const sql::CompactTable& stmt) {
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    // full selects a full compaction, and the report's merges and segment counts go into the
    // message.
    auto report = engine_.compact_table(table, stmt.full);
    if (!report) return failed(report.detail());
    return message("ok: compacted " + table + " merges=" + std::to_string(report->merges) + " segments " +
                   std::to_string(report->segments_before) + " -> " + std::to_string(report->segments_after));
  }

  SqlOutcome operator()(const sql::DropTable& stmt) {
    auto resolved = resolve_table_name(stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    // DROP checks for existence itself, so that IF EXISTS can answer ok on a missing table.
    if (!table_exists(engine_, table)) {
      if (stmt.if_exists) return message("ok: table " + table + " does not exist");
      // The missing-table error reuses the message text from existing_table.
      return value_error(existing_table(engine_, table).message());
    }
    // A failed drop is reported as an OS error.
    if (auto st = engine_.drop_table(table); !st) return failed(st.detail(), SqlErrorKind::OS);
    return message("ok: dropped table " + table);
  }

  SqlOutcome operator()(const sql::Delete& stmt) {
    auto table = existing_table(engine_, stmt.table);
    if (!table) return failed(table.detail());
    // The row count comes from run_delete, and zero matching rows still answer ok.
    auto count = run_delete(engine_, *table, stmt.where_clause);
    if (!count) return failed(count.detail());
    return message("ok: deleted " + std::to_string(*count) + " rows from " + *table);
  }

  SqlOutcome operator()(const sql::Update& stmt) {
    auto table = existing_table(engine_, stmt.table);
    if (!table) return failed(table.detail());
    // run_update checks the names, fields and values before any row is changed.
    auto count = run_update(engine_, *table, stmt);
    if (!count) return failed(count.detail());
    return message("ok: updated " + std::to_string(*count) + " rows in " + *table);
  }

  SqlOutcome operator()(const sql::Upsert& stmt) {
    auto table = existing_table(engine_, stmt.table);
    if (!table) return failed(table.detail());
    auto docs = upsert_rows_to_documents(stmt);
    if (!docs) return failed(docs.detail());
    // Rows are converted and their keys checked before anything is written.
    if (auto st = check_upsert_keys(*docs, stmt.key); !st) return failed(st.detail());
    auto done = upsert_documents(engine_, *table, std::move(*docs), stmt.key);
    if (!done) return failed(done.detail(), SqlErrorKind::OS);
    // The message counts all upserted ids and notes separately how many replaced an existing row.
    return message("ok: upserted " + std::to_string(done->ids.size()) + " rows into " + *table + " (" +
                   std::to_string(done->replaced) + " replaced)");
  }

  SqlOutcome operator()(const sql::ShowTables&) {
    auto names = engine_.list_tables();
    if (!names) return failed(names.detail(), SqlErrorKind::OS);
    std::vector<uint64_t> counts;
    for (const std::string& name : *names) {
      auto rows = engine_.table_row_count(name);
      // A table whose row count cannot be read is listed with 0 instead of failing the whole
      // listing.
      counts.push_back(rows.is_ok() ? *rows : 0);
    }
    return SqlOutcome{name_table("table", "rows", std::move(*names), counts)};
  }

  SqlOutcome operator()(const sql::ShowMaterializedViews&) {
    if (!s_.local_dir) return value_error(kViewsNeedDisk);
    auto names = persist::list_materialized_views(*s_.local_dir);
    if (!names) return failed(names.detail());
    std::vector<uint64_t> counts;
    for (const std::string& name : *names) {
      auto rows = persist::load_view_row_count(*s_.local_dir, name);
      // Unlike the table listing, one unreadable view count fails the whole statement.
      if (!rows) return failed(rows.detail());
      counts.push_back(*rows);
    }
    return SqlOutcome{name_table("view", "rows", std::move(*names), counts)};
  }

  SqlOutcome operator()(const sql::ShowIndexes& stmt) {
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    auto names = engine_.table_index_sidecars(table);
    // If the sidecar lookup fails, no engine indexes are listed. Per-column BM25 indexes are
    // appended as bm25(column).
    std::vector<std::string> all = names.is_ok() ? *names : std::vector<std::string>{};
    for (const std::string& column : search::column_indexes(engine_, table)) all.push_back("bm25(" + column + ")");
    const std::string listed = !all.empty() ? join_strings(all, ", ") : "(none)";
    return message("indexes on " + table + ": " + listed);
  }

  SqlOutcome operator()(const sql::ShowCreateTable& stmt) {
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    const sql::TableManifest* entry = s_.binder.catalog().get(table);
    // Only tables in the catalog can be shown, because the DDL needs the manifest's name and USING
    // mode.
    if (entry == nullptr) return value_error("unknown table " + table + " (it was not created through CREATE TABLE)");
    core::TypedColumns columns;
    // Column types come from disk only; without a local directory the DDL lists none.
    if (s_.local_dir) columns = persist::table_column_types_ordered(*s_.local_dir, table);
    std::string ddl = persist::format_create_table_ddl(entry->name, columns, mode_word(entry->index_mode));
    const sparse::TokenizerKind tokenizer = engine_.tokenizer(table);
    // A non-ASCII tokenizer is appended as a WITH clause so the DDL recreates it.
    if (tokenizer != sparse::TokenizerKind::kAscii)
      ddl += " WITH (tokenizer = '" + std::string(sparse::tokenizer_name(tokenizer)) + "')";
    return message(ddl);
  }

  SqlOutcome operator()(const sql::Describe& stmt) {
    auto resolved = existing_table(engine_, stmt.table);
    if (!resolved) return failed(resolved.detail());
    const std::string& table = *resolved;
    // A materialized view is described from its stored row count, before the table path is tried.
    if (s_.local_dir && persist::is_materialized_view(*s_.local_dir, table)) {
      auto rows = persist::load_view_row_count(*s_.local_dir, table);
      if (!rows) return failed(rows.detail());
      return message("materialized_view: " + table + "\nrows: " + std::to_string(*rows) +
                     "\nsource: cached search results");
    }
    // Counts and settings that cannot be read are left out or shown as 0 rather than failing the
    // statement.
    const auto rows = engine_.table_row_count(table);
    std::optional<uint64_t> segments, workers;
    core::TypedColumns columns;
    if (s_.local_dir) {
      if (auto n = persist::table_segment_count(*s_.local_dir, table); n.is_ok()) segments = *n;
      if (auto w = persist::table_segment_workers(*s_.local_dir, table); w.is_ok()) workers = *w;
      columns = persist::table_column_types_ordered(*s_.local_dir, table);
    }
    auto names = engine_.table_index_sidecars(table);
    return message(persist::format_describe_table(table, rows.is_ok() ? *rows : 0, engine_.vector_dim(table), segments,
                                                  workers, names.is_ok() ? *names : std::vector<std::string>{},
                                                  columns));
  }

  SqlOutcome operator()(const sql::Select& stmt) {
    // EXPLAIN combined with STREAM is refused before the select runs.
    if (stmt.select.explain && stmt.select.stream) return value_error("EXPLAIN does not support STREAM");
    auto result = run_select(engine_, stmt.select);
    if (!result) return failed(result.detail());
    // An analytics select answers with a table of groups; anything else yields a search result.
    if (auto* a = std::get_if<AnalyticsResult>(&*result)) return SqlOutcome{std::move(*a)};
    return SqlOutcome{std::move(std::get<SqlSearchResult>(*result))};
  }

 private:
  SqlSession& s_;
  search::DagRunner& engine_;
};

}  // namespace

// When single is set, the text must hold exactly one statement; with more, nothing runs.
SqlOutcome execute_sql(SqlSession& session, std::string_view text, const sql::Params& params, bool single) {
  auto parsed = sql::parse(text, params);
  if (!parsed) return failed(parsed.detail());
  std::vector<sql::Stmt>& stmts = *parsed;
  // Empty text parses to no statements and answers ok.
  if (stmts.empty()) return message("ok:0 stmts");
  if (single && stmts.size() > 1)
    return value_error("expected one statement, the text holds " + std::to_string(stmts.size()) +
                       " (separated by ;); nothing was run");
  // Several statements run in order; the last one's outcome is the answer and the first failure stops
  // the run, saying which statement it was.
  Dispatcher dispatch(session);
  SqlOutcome outcome;
  for (size_t i = 0; i < stmts.size(); ++i) {
    // Writability is checked for each writing statement as it is reached, so statements before a
    // refused one have already run.
    const util::Status writable = writes(stmts[i]) ? session.engine.check_writable() : util::Status::ok();
    outcome = writable ? std::visit(dispatch, stmts[i]) : failed(writable.detail());
    // Only a batch of several statements gets the position prefix, as in "statement 2 of 3 failed:
    // ...". A lone statement's error is returned unchanged when the loop ends.
    if (auto* e = std::get_if<SqlError>(&outcome.value); e != nullptr && stmts.size() > 1) {
      e->message = "statement " + std::to_string(i + 1) + " of " + std::to_string(stmts.size()) + " failed: " +
                   e->message;
      return outcome;
    }
  }
  // The last statement's outcome is the answer, and earlier successful outcomes are dropped.
  return outcome;
}

}  // namespace quelmar::exec
