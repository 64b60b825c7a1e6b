// Running an analytics SELECT against the engine: the optional retrieval restriction, the COUNT(*) fast
// path and the streaming scan.
#include <unordered_set>

#include "quelmar/exec/select.h"

namespace quelmar::exec {

util::Result<AnalyticsResult> run_aggregate(search::DagRunner& engine, const sql::SelectStmt& select) {
  std::vector<AggSpec> specs = collect_agg_specs(select);
  // An analytics run needs at least one aggregate, and without GROUP BY only COUNT is allowed.
  // That is what lets the fast path fill in the answer by setting each accumulator's count alone.
  if (specs.empty()) return util::err("analytics SELECT requires at least one aggregate expression");
  if (select.group_by.empty()) {
    for (const AggSpec& s : specs)
      if (s.func != sql::AggregateFunc::Count)
        return util::err("analytics SELECT without GROUP BY supports only COUNT(*)");
  }
  const int64_t now = now_millis();

  // Only the returned page of a retrieval counts.
  std::optional<std::unordered_set<core::DocId>> candidates;
  // An empty sparse query does not count as a retrieval.
  const bool sparse = select.sparse_query && !select.sparse_query->empty();
  if (sparse || select.vector_search || select.vector_literal || select.vector_text) {
    // The retrieval runs as a plain search that returns only ids, with grouping and HAVING
    // removed. A sparse query also drops the vector parts, so the sparse retrieval alone picks the
    // candidates.
    sql::SelectStmt restriction = select;
    restriction.projection = {sql::SelectExpr{sql::SelectExpr::Column{"id", std::nullopt, {}}}};
    restriction.group_by.clear();
    restriction.group_by_exprs.clear();
    restriction.having.reset();
    if (sparse) {
      restriction.vector_search = false;
      restriction.vector_literal.reset();
      restriction.vector_text.reset();
    }
    QM_ASSIGN_OR_RETURN(const SqlSearchResult found, run_search(engine, restriction));
    candidates.emplace(found.ids.begin(), found.ids.end());
  }

  engine.ensure_table(select.table);
  QM_RETURN_IF_ERROR(engine.ensure_table_queryable(select.table));
  QM_ASSIGN_OR_RETURN(ColumnTypes types, declared_column_types(engine, select.table));

  // The candidate pointer refers to the local optional, which lives until this function returns.
  GroupAggregator aggregator(select, std::move(specs), std::move(types), now, candidates ? &*candidates : nullptr);
  // The fast path needs no per-row filtering: there is no grouping, no WHERE and no candidate
  // restriction.
  if (select.group_by.empty() && !select.where_clause && !candidates) {
    // COUNT(*) without a scan; HAVING and paging still apply to its one row.
    QM_ASSIGN_OR_RETURN(const uint64_t rows, engine.table_row_count(select.table));
    aggregator.add_counted_all_group(rows);
    return aggregator.finish();
  }
  QM_RETURN_IF_ERROR(engine.scan_table_id_metadata(select.table, [&](core::DocId id, const core::Metadata& meta) {
    aggregator.add_row(id, meta);
    // Returning ok lets the scan continue over every row.
    return util::Status::ok();
  }));
  return aggregator.finish();
}

}  // namespace quelmar::exec
