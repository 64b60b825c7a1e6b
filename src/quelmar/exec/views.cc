/*
 * Creates, refreshes and answers materialized views. Creation resolves the select's tables and
 * formats the resolved tree back into text. It then runs the search and writes the text, ids and
 * scores through persist::write_view. A refresh loads that text, parses it back with
 * parse_view_query and creates the view again under the same name. A query loads the file,
 * rebuilds a candidate set from the cached rows, may sort it by score, slices the page and
 * projects columns from the source table that the stored query names.
 */
#include "quelmar/exec/views.h"

#include <algorithm>
#include <variant>

#include "quelmar/persist/views.h"
#include "quelmar/sql/formatter.h"
#include "quelmar/sql/parser.h"

namespace quelmar::exec {
namespace {

// The select a view's stored query text stands for.
util::Result<sql::SelectStmt> parse_view_query(const std::string& text) {
  // Only the first parsed statement is used; any statements after it are not examined.
  QM_ASSIGN_OR_RETURN(std::vector<sql::Stmt> stmts, sql::parse(text));
  if (stmts.empty()) return util::err("materialized view query must be a single SELECT");
  auto* select = std::get_if<sql::Select>(&stmts.front());
  if (select == nullptr) return util::err("materialized view query must be SELECT");
  return std::move(select->select);
}

}  // namespace

util::Result<uint64_t> create_materialized_view(search::DagRunner& engine, const std::string& base,
                                                const std::string& name, const sql::SelectStmt& select) {
  // GROUP BY is rejected before any table is resolved or any search runs.
  if (!select.group_by.empty()) return util::err("materialized views support retrieval SELECT only (no GROUP BY)");
  // Resolution works on a copy, so the caller's select is left untouched.
  sql::SelectStmt resolved = select;
  QM_RETURN_IF_ERROR(resolve_select_tables(engine, resolved));
  // The formatter renders the whole tree, so a refresh parses back exactly this query.
  persist::MaterializedViewFile view;
  view.query = sql::format_select(resolved);
  QM_ASSIGN_OR_RETURN(SqlSearchResult found, run_search(engine, resolved));
  view.ids = std::move(found.ids);
  view.scores = std::move(found.scores);
  // Any failure above returns before this point, so no file is written unless the search
  // succeeded.
  QM_RETURN_IF_ERROR(persist::write_view(base, name, view));
  return static_cast<uint64_t>(view.ids.size());
}

util::Result<uint64_t> refresh_materialized_view(search::DagRunner& engine, const std::string& base,
                                                 const std::string& name) {
  QM_ASSIGN_OR_RETURN(const persist::MaterializedViewFile view, persist::load_view(base, name));
  QM_ASSIGN_OR_RETURN(const sql::SelectStmt select, parse_view_query(view.query));
  // A refresh is a full create from the stored query: tables are resolved again, the search reruns
  // and the file under the same name is overwritten.
  return create_materialized_view(engine, base, name, select);
}

util::Result<SqlSearchResult> query_materialized_view(search::DagRunner& engine, const std::string& base,
                                                      const std::string& name, const sql::SelectStmt& select) {
  if (!select.group_by.empty()) return util::err("SELECT from materialized view does not support GROUP BY");
  if (select.sparse_query || select.vector_search)
    return util::err("SELECT from materialized view reads cached rows; omit SPARSE/VECTOR clauses");
  QM_ASSIGN_OR_RETURN(const persist::MaterializedViewFile view, persist::load_view(base, name));
  core::CandidateSet cached;
  // Taking the shorter length drops unmatched trailing entries: 5 ids and 4 scores give 4 cached
  // rows.
  const size_t n = std::min(view.ids.size(), view.scores.size());
  for (size_t i = 0; i < n; ++i) cached.push(view.ids[i], view.scores[i]);

  if (select.order_by) {
    if (select.order_by->key)
      return util::err(
          "ORDER BY <function> is not supported on materialized views (cached rows lack source columns)");
    // Only ORDER BY score reorders; ordering by any other plain column is accepted but keeps the
    // cached order.
    if (select.order_by->column == "score") cached.sort_by_score(select.order_by->descending);
  }
  // Without LIMIT, the page runs from the offset to the end of the cached rows.
  const core::CandidateSet page = cached.slice_range(select.offset, select.limit.value_or(cached.size()));

  // The stored query is parsed again only to learn its source table, whose declared column types
  // drive the projection.
  QM_ASSIGN_OR_RETURN(const sql::SelectStmt source, parse_view_query(view.query));
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, source.table));
  SqlSearchResult out;
  QM_ASSIGN_OR_RETURN(out.columns, project_retrieval_columns(engine, source.table, select, "", page.ids, page.scores,
                                                             types, now_millis()));
  out.ids = page.ids;
  out.scores = page.scores;
  return out;
}

}  // namespace quelmar::exec
