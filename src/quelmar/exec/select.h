// Executing a parsed SELECT: routing to a materialized view, analytics, the engine's hybrid search or a
// plain table scan; WHERE, joins, re-ranking, ordering, DISTINCT, paging and projection; EXPLAIN; and
// DELETE by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quelmar/core/batch.h"
#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/exec/analytics.h"
#include "quelmar/exec/scalar.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/search/facets.h"
#include "quelmar/search/table_search.h"
#include "quelmar/sql/ast.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// One output column, one value per returned row.
struct SqlProjectedColumn {
  enum class Kind : uint8_t { Ids = 0, Scores, Text };
  std::variant<std::vector<core::DocId>, std::vector<float>, std::vector<std::string>> values;

  Kind kind() const { return static_cast<Kind>(values.index()); }
  bool operator==(const SqlProjectedColumn&) const = default;
};

struct SqlSearchResult {
  std::vector<core::DocId> ids;
  std::vector<float> scores;
  std::vector<std::pair<std::string, SqlProjectedColumn>> columns;
  std::vector<search::FacetResult> facets;
  std::optional<std::string> plan;  // EXPLAIN only: its rows are then the "plan" column, a line each
  search::RunStats stats;           // zero when no search ran
};

using SqlSelectResult = std::variant<AnalyticsResult, SqlSearchResult>;

// Fetched documents by id.
using DocsById = std::unordered_map<core::DocId, core::StoredDoc>;

util::Result<SqlSelectResult> run_select(search::DagRunner& engine, const sql::SelectStmt& select);

// Puts the FROM and JOIN tables of a select in their one spelling; a table that does not exist (and is
// not a materialized view) is an error naming it.
util::Status resolve_select_tables(search::DagRunner& engine, sql::SelectStmt& select);

// The retrieval path: the engine's hybrid search, then WHERE, join, ranking knobs, order, DISTINCT,
// facets, paging and projection.
util::Result<SqlSearchResult> run_search(search::DagRunner& engine, const sql::SelectStmt& select);

// The analytics path: rows (optionally only those a retrieval returned) filtered, grouped, aggregated.
util::Result<AnalyticsResult> run_aggregate(search::DagRunner& engine, const sql::SelectStmt& select);

// The engine request of a retrieval select (flags, query text, BM25 override, query vector).
util::Result<core::Batch> build_search_batch(search::DagRunner& engine, const sql::SelectStmt& select);
// The candidate budgets of a retrieval select: bounded by the requested page, widened for re-ranking.
core::TierBudgets retrieval_budgets(const sql::SelectStmt& select);

// One line describing the path the select would take.
util::Result<std::string> explain_plan(search::DagRunner& engine, const sql::SelectStmt& select);

// Tombstones those of `ids` that are live rows of the table; returns how many were deleted.
util::Result<uint64_t> delete_live_ids(search::DagRunner& engine, const std::string& table,
                                       std::vector<core::DocId> ids);
// Deletes the rows the predicate selects (every row without one) in one commit; returns how many.
util::Result<uint64_t> run_delete(search::DagRunner& engine, const std::string& table,
                                  const std::optional<sql::WherePred>& predicate);
// Sets metadata fields of the rows the WHERE selects (every row without one) in one commit; the rows get
// new ids. Values are checked against the declared types first. Returns how many rows changed.
util::Result<uint64_t> run_update(search::DagRunner& engine, const std::string& table, const sql::Update& stmt);

// Rewrites a select over a CTE onto the CTE's own query; `depth` bounds nested WITH.
util::Result<sql::SelectStmt> expand_cte_select_depth(const sql::SelectStmt& select, uint32_t depth);

// The ids of an `id = N` / `id IN (...)` / OR predicate; none for anything else or an unreadable id.
std::optional<std::vector<core::DocId>> direct_id_lookup(const sql::WherePred& predicate);

// True for a select with a non-empty sparse query or any vector part.
bool has_retrieval_clause(const sql::SelectStmt& select);
// True when the select list holds an aggregate.
bool has_aggregate(const sql::SelectStmt& select);

// The table's declared column types by name.
util::Result<ColumnTypes> declared_column_types(search::DagRunner& engine, const std::string& table);

// The live rows of the table that satisfy `where` (every row without one), ascending. An id lookup
// (`id = N`, `id IN (...)`) reads only the rows it names.
util::Result<std::vector<core::DocId>> matching_row_ids(search::DagRunner& engine, const std::string& table,
                                                        const std::optional<sql::WherePred>& where, int64_t now);

// Narrows the candidates to the rows satisfying the predicate (documents fetched from the engine).
util::Status filter_candidates_by_where(search::DagRunner& engine, const std::string& table,
                                        const sql::WherePred& predicate, core::CandidateSet& candidates,
                                        int64_t now);

// Keeps the candidates whose left-column value some right-table document holds in the right column
// (both tables in memory).
void apply_metadata_join(search::DagRunner& engine, const std::string& left_table, const sql::JoinClause& join,
                         core::CandidateSet& candidates);

// Stable sort by the ORDER BY key: a function key evaluated per row, or a metadata column typed by
// its declared type.
void order_by_metadata_sort(core::CandidateSet& candidates, const sql::OrderBy& order_by, const DocsById& docs,
                            const ColumnTypes& types, int64_t now);

// Keeps the first candidate of each distinct projected row.
void apply_distinct(core::CandidateSet& candidates, const std::vector<sql::SelectExpr>& projection,
                    const DocsById& docs, const ColumnTypes& types, int64_t now);

// Every column the expression references except id and score, first occurrence first, no duplicates.
void collect_columns(const sql::Expr& expr, std::vector<std::string>& out);

// The output columns of a page. `query` is the text the snippets highlight.
util::Result<std::vector<std::pair<std::string, SqlProjectedColumn>>> project_retrieval_columns(
    search::DagRunner& engine, const std::string& table, const sql::SelectStmt& select, const std::string& query,
    const std::vector<core::DocId>& ids, const std::vector<float>& scores, const ColumnTypes& types, int64_t now);

// Fills `docs` with the documents of `ids` by id (missing ones left out).
util::Status fetch_docs_by_id(search::DagRunner& engine, const std::string& table,
                              const std::vector<core::DocId>& ids, DocsById& docs);

}  // namespace quelmar::exec
