// EXPLAIN: one line naming the path a SELECT would take, without running it.
#include "quelmar/exec/select.h"
#include "quelmar/exec/text_join.h"
#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/views.h"

namespace quelmar::exec {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// " limit=N offset=M"; a scan without LIMIT returns every row ("all").
std::string paging_text(const sql::SelectStmt& s) {
  // An unset limit prints "all", while the offset always prints, 0 included. For example, LIMIT 5
  // with no OFFSET gives " limit=5 offset=0".
  return " limit=" + (s.limit ? std::to_string(*s.limit) : std::string("all")) + " offset=" + std::to_string(s.offset);
}

// "year_desc", the same in every plan; "none" without ORDER BY. A function key shows as its call.
std::string order_by_text(const std::optional<sql::OrderBy>& o) {
  if (!o) return "none";
  // Built from the column name and the direction only. For example, ORDER BY year DESC gives
  // "year_desc".
  return o->column + "_" + (o->descending ? "desc" : "asc");
}

// Any grouping, filter or retrieval clause gives AggregateScan. Otherwise a bare aggregate is
// answered from the engine's row count without a scan.
util::Result<std::string> aggregate_plan(search::DagRunner& engine, const sql::SelectStmt& s) {
  const bool restricted = !s.group_by.empty() || s.where_clause || s.sparse_query || s.vector_search ||
                          s.vector_literal || s.vector_text;
  if (restricted)
    return "AggregateScan(table=" + s.table + " group_by=[" + join_strings(s.group_by, ",") + "]" + paging_text(s) +
           ")";
  // Only the unrestricted case asks the engine, so a failing row count becomes the error of
  // EXPLAIN itself. For example, a bare COUNT over a 1200-row table books gives
  // "TrivialCountScan(table=books rows=1200)".
  QM_ASSIGN_OR_RETURN(const uint64_t rows, engine.table_row_count(s.table));
  return "TrivialCountScan(table=" + s.table + " rows=" + std::to_string(rows) + ")";
}

// Unlike the other plans this one cannot fail. Any sidecar lookup that errors leaves its default
// in place: segments 0, workers 1, an empty index list.
std::string retrieval_plan(search::DagRunner& engine, const sql::SelectStmt& s) {
  // An empty sparse query string counts as having no sparse part.
  const bool sparse = s.sparse_query && !s.sparse_query->empty();
  const bool dense = s.vector_search || s.vector_literal || s.vector_text;
  const auto& base = engine.db_path();
  const std::string& t = s.table;

  std::string dense_backend = "none";
  // diskann is shown only for a purely dense query, with a database path and a DiskANN sidecar for
  // the table. Hybrid queries, and dense ones without that sidecar, show hnsw.
  if (dense) dense_backend = !sparse && base && persist::table_has_diskann_sidecar(*base, t) ? "diskann" : "hnsw";
  std::string segment_scan = "n/a";
  uint64_t segments = 0;
  uint64_t workers = 1;
  std::string indexes;
  // Without a database path, segment_scan stays "n/a" and the segment count and workers keep their
  // defaults.
  if (base) {
    const auto bm25 = persist::table_has_segment_bm25_sidecars(*base, t);
    // Sharded BM25 is checked first, so a hybrid query on a table with both kinds of sidecar
    // reports bm25_shards. A failed BM25 check is treated as no BM25 sidecars.
    if (sparse && bm25.is_ok() && *bm25) {
      segment_scan = "bm25_shards";
    } else if (dense && persist::table_has_segment_hnsw_sidecars(*base, t)) {
      segment_scan = "hnsw_shards";
    } else {
      segment_scan = "table_level";
    }
    if (const auto n = persist::table_segment_count(*base, t); n.is_ok()) segments = *n;
    if (const auto w = persist::table_segment_workers(*base, t); w.is_ok()) workers = *w;
    if (const auto names = persist::table_index_sidecars(*base, t); names.is_ok()) indexes = join_strings(*names, ",");
  }
  // The limit here falls back to kDefaultRetrievalLimit when unset, unlike paging_text's "all",
  // because retrieval always stops at some count.
  std::string out = "RetrievalScan(table=" + t + " sparse=" + flag(sparse) + " vector=" + flag(dense) +
                    " dense_backend=" + dense_backend + " distributed=" + flag(s.distributed) + " hyde=" +
                    flag(s.hyde) + " crag=" + flag(s.crag) + " graph_expand=" + flag(s.graph_expand) +
                    " fusion_k=" + std::to_string(s.fusion_k) + " segment_scan=" + segment_scan +
                    " segments=" + std::to_string(segments) + " segment_workers=" + std::to_string(workers) +
                    " indexes=[" + indexes +
                    "] limit=" + std::to_string(s.limit.value_or(sql::kDefaultRetrievalLimit)) +
                    " offset=" + std::to_string(s.offset);
  if (s.join) out += " join " + s.join->table + " on " + s.join->left_column + "=" + s.join->right_column;
  if (s.order_by) out += " order_by=" + order_by_text(s.order_by);
  if (!s.facets.empty()) out += " facets=[" + join_strings(s.facets, ",") + "]";
  // WHERE (and JOIN) run on each round's candidates, deepening the search until LIMIT is filled.
  if (s.where_clause || s.join) out += " filter=in_retrieval";
  return out + ")";
}

}  // namespace

util::Result<std::string> explain_plan(search::DagRunner& engine, const sql::SelectStmt& s) {
  // Views are checked before any other path, so every SELECT on a materialized view reports this
  // plan, whatever its other clauses.
  if (const auto& base = engine.db_path(); base && persist::is_materialized_view(*base, s.table)) {
    QM_ASSIGN_OR_RETURN(const uint64_t cached, persist::load_view_row_count(*base, s.table));
    return "MaterializedViewScan(view=" + s.table + " cached_rows=" + std::to_string(cached) + paging_text(s) + ")";
  }
  // GROUP BY or HAVING without an aggregate function still takes the aggregate path.
  if (has_aggregate(s) || !s.group_by.empty() || s.having) return aggregate_plan(engine, s);
  if (!has_retrieval_clause(s)) {
    // mode=id_lookup depends only on direct_id_lookup recognising the WHERE. Any other WHERE shape
    // shows mode=full with where=true.
    const bool id_lookup = s.where_clause && direct_id_lookup(*s.where_clause).has_value();
    return "TableScan(table=" + s.table + " mode=" + (id_lookup ? "id_lookup" : "full") +
           " where=" + flag(s.where_clause.has_value()) + " order_by=" + order_by_text(s.order_by) +
           " distinct=" + flag(s.distinct) + paging_text(s) + ")";
  }
  return retrieval_plan(engine, s);
}

}  // namespace quelmar::exec
