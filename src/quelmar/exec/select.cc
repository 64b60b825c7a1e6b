// Routing a SELECT, resolving WITH, the table scan and the retrieval search.
#include "quelmar/exec/select.h"

#include "quelmar/exec/field_check.h"

#include <algorithm>
#include <limits>

#include "quelmar/exec/predicates.h"
#include "quelmar/exec/table_names.h"
#include "quelmar/search/column_index.h"
#include "quelmar/exec/unicode_case.h"
#include "quelmar/exec/views.h"
#include "quelmar/index/query_embed.h"
#include "quelmar/index/vector_checks.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/views.h"
#include "quelmar/search/fusion.h"

namespace quelmar::exec {
namespace {

// Both run_search and build_search_batch return this message when a select has neither a non-empty
// sparse query nor any vector part.
constexpr const char* kRetrievalNeedsClause =
    "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])";
// This is the top-N bound given to count_facets_for_ids for each facet field.
constexpr uint64_t kFacetTopN = 20;

// A sparse query that is present but empty counts as no sparse clause.
bool is_sparse(const sql::SelectStmt& s) { return s.sparse_query && !s.sparse_query->empty(); }
// Any of the three vector forms makes the select dense: a search clause, a literal vector, or
// query text that build_search_batch turns into a vector.
bool is_dense(const sql::SelectStmt& s) { return s.vector_search || s.vector_literal || s.vector_text; }

// An ORDER BY whose key needs the documents (anything but the score).
bool orders_by_metadata(const sql::SelectStmt& s) {
  // ORDER BY on a key expression, or on any column other than "score", needs documents. ORDER BY
  // score only reorders the engine's own scores.
  return s.order_by && (s.order_by->key || s.order_by->column != "score");
}

// Without LIMIT a retrieval returns its default page and a table scan every row. LIMIT 0 returns no
// rows; the engine is still asked for at least one candidate so that the rest of the statement (its
// table, its clauses) is checked the same way.
uint32_t retrieval_page(const sql::SelectStmt& s) { return s.limit.value_or(sql::kDefaultRetrievalLimit); }
// With LIMIT 0 the page is 0 rows but the budget is 1 candidate. Without LIMIT, both equal
// kDefaultRetrievalLimit.
uint32_t budget_size(const sql::SelectStmt& s) { return std::max<uint32_t>(retrieval_page(s), 1); }


// The page of the ranked candidates and its projection.
util::Result<SqlSearchResult> page_and_project(search::DagRunner& engine, const sql::SelectStmt& s,
                                               const core::CandidateSet& ranked, const std::string& query,
                                               const ColumnTypes& types, int64_t now, size_t page_size) {
  // Only the ids and scores of the page are passed to projection, so candidates outside the page
  // are never projected.
  const core::CandidateSet page = ranked.slice_range(s.offset, page_size);
  SqlSearchResult out;
  QM_ASSIGN_OR_RETURN(out.columns,
                      project_retrieval_columns(engine, s.table, s, query, page.ids, page.scores, types, now));
  out.ids = page.ids;
  out.scores = page.scores;
  return out;
}

// Handles a select with no retrieval clause and no aggregate. Each matching row gets a score of 0,
// so without ORDER BY the rows keep the ascending id order that matching_row_ids returns.
util::Result<SqlSearchResult> run_table_scan(search::DagRunner& engine, const sql::SelectStmt& s) {
  engine.ensure_table(s.table);
  QM_RETURN_IF_ERROR(engine.ensure_table_queryable(s.table));
  // now is read once, so WHERE, ordering, DISTINCT and projection all evaluate time expressions
  // against the same instant.
  const int64_t now = now_millis();
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, s.table));
  core::CandidateSet candidates;
  QM_ASSIGN_OR_RETURN(candidates.ids, matching_row_ids(engine, s.table, s.where_clause, now));
  // Zero scores keep ids and scores the same length; the paging and projection steps pair them by
  // position.
  candidates.scores.assign(candidates.ids.size(), 0.0f);
  // The join narrows the rows before ordering and DISTINCT, so those steps only see joined rows.
  if (s.join) apply_metadata_join(engine, s.table, *s.join, candidates);
  // Documents are fetched only when ordering by metadata or comparing rows for DISTINCT. Otherwise
  // the scan works from ids and streamed metadata alone.
  if (orders_by_metadata(s) || s.distinct) {
    DocsById docs;
    QM_RETURN_IF_ERROR(fetch_docs_by_id(engine, s.table, candidates.ids, docs));
    if (orders_by_metadata(s)) order_by_metadata_sort(candidates, *s.order_by, docs, types, now);
    if (s.distinct) apply_distinct(candidates, s.projection, docs, types, now);
  }
  // Without LIMIT the page size is the full candidate count, so only OFFSET trims rows. The query
  // text is empty because nothing was searched.
  return page_and_project(engine, s, candidates, "", types, now, s.limit.value_or(candidates.size()));
}

}  // namespace

// There are two paths. A pure id predicate reads only the ids it names; any other WHERE streams
// the whole table's metadata through a RowFilter.
util::Result<std::vector<core::DocId>> matching_row_ids(search::DagRunner& engine, const std::string& table,
                                                        const std::optional<sql::WherePred>& where, int64_t now) {
  std::vector<core::DocId> ids;
  if (auto direct = where ? direct_id_lookup(*where) : std::nullopt) {
    // Only the named rows are read; they still have to exist and pass the rest of the WHERE.
    std::sort(direct->begin(), direct->end());
    // Sorting and removing duplicates means `id IN (3, 3, 1)` checks rows 1 and 3 once each, and
    // the result is ascending like the scan path.
    direct->erase(std::unique(direct->begin(), direct->end()), direct->end());
    core::CandidateSet named;
    named.scores.assign(direct->size(), 0.0f);
    named.ids = std::move(*direct);
    // The full WHERE is applied to the named ids, so the cost grows with the number of ids rather
    // than with the size of the table.
    QM_RETURN_IF_ERROR(filter_candidates_by_where(engine, table, *where, named, now));
    return std::move(named.ids);
  }
  std::optional<RowFilter> filter;
  if (where) {
    // WHERE is decided on the scanned metadata as the rows stream by, so no document is fetched.
    QM_ASSIGN_OR_RETURN(ColumnTypes types, declared_column_types(engine, table));
    // The filter is built once with the declared types and the shared now, then reused for every
    // scanned row.
    filter.emplace(*where, std::move(types), now);
  }
  QM_RETURN_IF_ERROR(engine.scan_table_id_metadata(table, [&](core::DocId id, const core::Metadata& meta) {
    // The callback returns ok for every row, so the scan never stops early.
    if (!filter || filter->matches(id, meta)) ids.push_back(id);
    return util::Status::ok();
  }));
  // The order of the scan is not relied on; sorting makes both paths return ascending ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

util::Status resolve_select_tables(search::DagRunner& engine, sql::SelectStmt& select) {
  // A name that is a materialized view is kept as written. Any other FROM table goes through
  // existing_table, which normalizes it or fails with kNotFound. A JOIN table is always resolved.
  if (!engine.is_materialized_view(select.table)) {
    QM_ASSIGN_OR_RETURN(select.table, existing_table(engine, select.table));
  }
  if (select.join) {
    QM_ASSIGN_OR_RETURN(select.join->table, existing_table(engine, select.join->table));
  }
  return util::Status::ok();
}

bool has_retrieval_clause(const sql::SelectStmt& select) { return is_sparse(select) || is_dense(select); }

bool has_aggregate(const sql::SelectStmt& select) {
  // Only top-level select items are inspected, so only an item that is itself an Aggregate node
  // counts.
  return std::any_of(select.projection.begin(), select.projection.end(), [](const sql::SelectExpr& e) {
    return std::holds_alternative<sql::SelectExpr::Aggregate>(e.node);
  });
}

// Inlines the CTE named in FROM. run_select passes depth 2: the outer WITH uses depth 2 and a CTE
// that has its own WITH uses depth 1. One more level of nesting reaches 0 and fails.
util::Result<sql::SelectStmt> expand_cte_select_depth(const sql::SelectStmt& select, uint32_t depth) {
  // A select without CTEs is returned unchanged whatever the depth, so depth 0 is an error only
  // while WITH clauses remain.
  if (select.ctes.empty()) return select;
  if (depth == 0) return util::err("nested WITH depth exceeded");
  // Only the CTE named in FROM is used. If two CTEs share a name, the first one wins.
  const auto cte = std::find_if(select.ctes.begin(), select.ctes.end(),
                                [&](const sql::Cte& c) { return c.name == select.table; });
  if (cte == select.ctes.end() || !cte->select)
    return util::err("WITH currently supports selecting from a defined CTE table name only");
  sql::SelectStmt base;
  if (cte->select->ctes.empty()) {
    base = *cte->select;
  } else {
    QM_ASSIGN_OR_RETURN(base, expand_cte_select_depth(*cte->select, depth - 1));
  }
  // The CTE list is cleared so the result does not expand again.
  base.ctes.clear();
  // The outer clauses replace the CTE's own, even when the outer ones are empty. The CTE's WHERE,
  // ORDER BY, OFFSET, join and projection are dropped.
  base.projection = select.projection;
  base.group_by = select.group_by;
  base.group_by_exprs = select.group_by_exprs;
  base.where_clause = select.where_clause;
  base.having = select.having;
  base.facets = select.facets;
  base.sparse_k1 = select.sparse_k1;
  base.sparse_b = select.sparse_b;
  base.boosts = select.boosts;
  base.decay = select.decay;
  base.highlight = select.highlight;
  base.highlight_len = select.highlight_len;
  // LIMIT is the only clause the CTE keeps when the outer select has none. For example, CTE LIMIT
  // 5 with no outer LIMIT gives 5, while an outer LIMIT 3 gives 3.
  if (select.limit) base.limit = select.limit;
  base.offset = select.offset;
  base.order_by = select.order_by;
  base.join = select.join;
  // The flags are combined with OR, so setting one on either side turns it on.
  base.distinct = base.distinct || select.distinct;
  base.stream = base.stream || select.stream;
  base.explain = base.explain || select.explain;
  base.distributed = base.distributed || select.distributed;
  base.hyde = base.hyde || select.hyde;
  base.crag = base.crag || select.crag;
  // The sparse query and method are overridden only when the outer select gives them; otherwise
  // the CTE's search still runs.
  if (select.sparse_query) base.sparse_query = select.sparse_query;
  if (select.sparse_method) base.sparse_method = select.sparse_method;
  // The three vector fields are replaced together, so a vector literal from the CTE never mixes
  // with vector text from the outer select.
  if (is_dense(select)) {
    base.vector_search = select.vector_search;
    base.vector_literal = select.vector_literal;
    base.vector_text = select.vector_text;
  }
  return base;
}

// The fields WHERE, FACETS and ORDER BY name exist in the table (a join's columns may be the other
// table's: such selects are not checked here).
util::Status check_named_fields(search::DagRunner& engine, const sql::SelectStmt& s) {
  if (s.join) return util::Status::ok();
  if (s.where_clause) QM_RETURN_IF_ERROR(check_predicate_fields(engine, s.table, *s.where_clause));
  QM_RETURN_IF_ERROR(check_fields_exist(engine, s.table, s.facets, "FACETS"));
  // ORDER BY key expressions and grouped or aggregate selects are not checked here, because their
  // order names can be outputs of the aggregation.
  if (s.order_by && !s.order_by->key && !has_aggregate(s) && s.group_by.empty()) {
    // A name the select list gives (an alias) is no field of the table.
    const bool output = std::any_of(s.projection.begin(), s.projection.end(), [&](const sql::SelectExpr& e) {
      const auto* aggregate = std::get_if<sql::SelectExpr::Aggregate>(&e.node);
      // For example, `SELECT title AS t ... ORDER BY t` matches the output t and skips the field
      // check, while `ORDER BY year` with year not selected must be a table field.
      return e.output_name() == s.order_by->column || (aggregate != nullptr && aggregate->alias == s.order_by->column);
    });
    if (!output) QM_RETURN_IF_ERROR(check_fields_exist(engine, s.table, {s.order_by->column}, "ORDER BY"));
  }
  return util::Status::ok();
}

// The order of the checks decides the route. EXPLAIN comes first, then materialized views, both
// before the field checks. Aggregation wins over a retrieval clause, and a plain scan is the
// fallback.
util::Result<SqlSelectResult> run_select(search::DagRunner& engine, const sql::SelectStmt& original) {
  QM_ASSIGN_OR_RETURN(sql::SelectStmt s, expand_cte_select_depth(original, 2));
  // Table names are resolved after expansion, so a CTE name has already been replaced by its real
  // table.
  QM_RETURN_IF_ERROR(resolve_select_tables(engine, s));
  if (s.explain) {
    if (s.stream) return util::err("EXPLAIN does not support STREAM");
    SqlSearchResult out;
    QM_ASSIGN_OR_RETURN(out.plan, explain_plan(engine, s));
    // The plan is also an answer of rows: one text column, a row per line.
    std::vector<std::string> lines;
    // For example, "a\nb" gives the rows "a" and "b". A trailing newline adds an empty final row,
    // and an empty plan gives one empty row.
    for (size_t start = 0; start <= out.plan->size();) {
      const size_t end = std::min(out.plan->find('\n', start), out.plan->size());
      lines.push_back(out.plan->substr(start, end - start));
      start = end + 1;
    }
    out.columns.emplace_back("plan", SqlProjectedColumn{std::move(lines)});
    return SqlSelectResult(std::move(out));
  }
  if (engine.is_materialized_view(s.table)) {
    QM_ASSIGN_OR_RETURN(SqlSearchResult out, query_materialized_view(engine, *engine.db_path(), s.table, s));
    return SqlSelectResult(std::move(out));
  }
  QM_RETURN_IF_ERROR(check_named_fields(engine, s));
  // HAVING on its own is enough to take the aggregate path.
  if (has_aggregate(s) || !s.group_by.empty() || s.having) {
    QM_ASSIGN_OR_RETURN(AnalyticsResult out, run_aggregate(engine, s));
    return SqlSelectResult(std::move(out));
  }
  if (has_retrieval_clause(s)) {
    QM_ASSIGN_OR_RETURN(SqlSearchResult out, run_search(engine, s));
    return SqlSelectResult(std::move(out));
  }
  QM_ASSIGN_OR_RETURN(SqlSearchResult out, run_table_scan(engine, s));
  return SqlSelectResult(std::move(out));
}

util::Result<core::Batch> build_search_batch(search::DagRunner& engine, const sql::SelectStmt& s) {
  const bool sparse = is_sparse(s);
  const bool dense = is_dense(s);
  if (!sparse && !dense) return util::err(kRetrievalNeedsClause);
  core::Batch batch;
  batch.table = s.table;
  // The query text is the sparse query whenever one is present, then the vector text, and
  // otherwise empty.
  batch.query = s.sparse_query ? *s.sparse_query : s.vector_text.value_or("");
  batch.sparse = sparse;
  batch.dense = dense;
  batch.distributed = s.distributed;
  batch.expand = s.hyde;
  batch.crag = s.crag;
  batch.graph_expand = s.graph_expand;
  // With graph expansion a depth of 0 becomes 1; without it the depth is 0.
  batch.depth = s.graph_expand ? std::max<uint32_t>(s.expand_depth, 1) : 0;
  // fusion_k 0 is raised to 1 for rrf_k.
  batch.rrf_k = std::max<uint32_t>(s.fusion_k, 1);
  batch.sparse_backend = s.sparse_method ? unicode_lower(*s.sparse_method) : "bm25";
  batch.boosts = s.boosts;
  if (s.decay) batch.decay = std::make_pair(s.decay->field, s.decay->half_life);
  // Setting either BM25 parameter fixes both: k1 1.5 alone gives k1 1.5 and b 0.75.
  if (s.sparse_k1 || s.sparse_b) {
    batch.custom_bm25 = true;
    batch.k1 = s.sparse_k1.value_or(1.2f);
    batch.b = s.sparse_b.value_or(0.75f);
  }
  if (dense) {
    // DiskANN is used only for a vector-only search on a table that has a DiskANN index.
    if (!sparse && engine.has_diskann(s.table)) batch.diskann = true;
    if (s.vector_literal) {
      QM_RETURN_IF_ERROR(index::check_query_vector(engine.vector_dim(s.table), *s.vector_literal));
      batch.query_vector = *s.vector_literal;
    } else {
      const auto dim = engine.vector_dim(s.table);
      if (!dim) return util::err("VECTOR SEARCH requires a table with embeddings");
      // Query text is turned into a lexical proxy vector with the table's tokenizer. When there is
      // no vector text, the sparse query text is used instead.
      batch.query_vector =
          index::query_embed::lexical_proxy_vector(s.vector_text ? *s.vector_text : batch.query, *dim,
                                                   engine.tokenizer(s.table));
    }
  }
  return batch;
}

namespace {

// Whether the statement reorders or regroups the engine's ranking (so that it needs more than the page).
bool reorders_ranking(const sql::SelectStmt& s) {
  // Any of these steps can promote candidates from beyond the page, so the search must gather more
  // than the page before they run.
  return s.order_by || s.distinct || !s.facets.empty() || !s.boosts.empty() || s.decay;
}

}  // namespace

core::TierBudgets retrieval_budgets(const sql::SelectStmt& s) {
  const bool widen = reorders_ranking(s);
  // The depth is the page budget plus OFFSET. For example, LIMIT 10 OFFSET 20 gives 30, and LIMIT
  // 0 OFFSET 20 gives 21.
  return search::budgets_for_depth(uint64_t{budget_size(s)} + s.offset, widen);
}

namespace {

// The sparse method must be one the engine has; a column other than the document text is searched in its
// own BM25 index (true), which no other method or a vector search can join.
util::Result<bool> check_sparse_clause(const sql::SelectStmt& s) {
  const std::string method = s.sparse_method ? unicode_lower(*s.sparse_method) : "bm25";
  if (method != "bm25" && method != "splade" && method != "seismic")
    return util::err("unknown sparse search method " + method + " (bm25, splade or seismic)");
  // The result is false, meaning the normal engine path, when no column is named, the column is
  // the document text, or the sparse query is empty.
  if (!s.sparse_column || search::is_document_text_column(*s.sparse_column) || !is_sparse(s)) return false;
  if (method != "bm25")
    return util::err("SPARSE SEARCH " + *s.sparse_column + " " + method + ": a column other than the text has a "
                     "BM25 index only");
  if (is_dense(s))
    return util::err("SPARSE SEARCH " + *s.sparse_column + " searches that column's BM25 index alone; it cannot be "
                     "combined with VECTOR SEARCH");
  return true;
}

}  // namespace

util::Result<SqlSearchResult> run_search(search::DagRunner& engine, const sql::SelectStmt& s) {
  if (!has_retrieval_clause(s)) return util::err(kRetrievalNeedsClause);
  QM_ASSIGN_OR_RETURN(const bool by_column, check_sparse_clause(s));
  engine.ensure_table(s.table);
  QM_RETURN_IF_ERROR(engine.ensure_table_queryable(s.table));
  QM_ASSIGN_OR_RETURN(const core::Batch request, build_search_batch(engine, s));
  const int64_t now = now_millis();

  // WHERE and JOIN narrow each round's candidates; a round that leaves the page short while the engine
  // had more to give is repeated deeper, so LIMIT is filled whenever enough documents match.
  core::Batch batch;
  search::RunStats stats;
  core::CandidateSet candidates;
  const auto round = [&](const core::TierBudgets& budgets) -> util::Result<search::FilteredRound> {
    // Each round starts again from request, because engine.run writes its candidates into batch.
    batch = request;
    bool exhausted = false;
    if (by_column) {
      // A named column is searched in its own BM25 index alone.
      std::optional<std::pair<float, float>> k1_b;
      if (request.custom_bm25) k1_b = std::make_pair(request.k1, request.b);
      QM_ASSIGN_OR_RETURN(candidates, search::search_column_index(engine, s.table, *s.sparse_column, request.query,
                                                                  budgets.tier3, k1_b));
      // When the column index returns fewer than it was asked for, it has nothing left to give.
      exhausted = candidates.size() < budgets.tier3;
    } else {
      stats = engine.run(batch, budgets);
      if (stats.failure) return util::err(*stats.failure);
      // A DISTRIBUTED search that no worker answered has no answer to give.
      if (request.distributed && stats.all_workers_failed) {
        std::string names;
        // The failed worker names are joined with ", " for the message.
        for (const auto& w : stats.failed_workers) names += (names.empty() ? "" : ", ") + w;
        return util::err("DISTRIBUTED search failed: every worker failed (" + names + ")");
      }
      candidates = std::move(batch.candidates);
      exhausted = stats.tier3 < budgets.tier3;
    }
    if (s.where_clause)
      QM_RETURN_IF_ERROR(filter_candidates_by_where(engine, s.table, *s.where_clause, candidates, now));
    if (s.join) apply_metadata_join(engine, s.table, *s.join, candidates);
    // Without WHERE or JOIN nothing is removed from the candidates, so the round reports itself
    // exhausted and no deeper round is run.
    return search::FilteredRound{candidates.size(), exhausted || (!s.where_clause && !s.join)};
  };
  const core::TierBudgets budgets = search::page_budgets(retrieval_budgets(s), request, uint64_t{budget_size(s)} + s.offset,
                                                        reorders_ranking(s), std::nullopt);
  // The target uses retrieval_page, which can be 0, while the budgets use budget_size, which is at
  // least 1.
  QM_RETURN_IF_ERROR(search::repeat_until_filled(budgets, uint64_t{retrieval_page(s)} + s.offset, round));
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, s.table));

  const bool knobs = !s.boosts.empty() || s.decay.has_value();
  DocsById docs;
  // Documents are fetched once, after the last round, and shared by the ranking knobs, DISTINCT,
  // facets and metadata ordering.
  if (knobs || s.distinct || !s.facets.empty() || orders_by_metadata(s)) {
    QM_RETURN_IF_ERROR(fetch_docs_by_id(engine, s.table, candidates.ids, docs));
  }
  core::DocMetadataById metadata;
  if (knobs || !s.facets.empty()) {
    metadata.reserve(docs.size());
    for (const auto& [id, doc] : docs) metadata.emplace(id, doc.metadata);
  }
  // The decay comes from batch, which is the last round's copy of request.
  if (knobs) search::apply_ranking_knobs_with_docs(candidates, metadata, s.boosts, batch.decay, now, nullptr);

  // With no ORDER BY the best scores come first. ORDER BY score uses its own direction, and any
  // other key sorts by metadata.
  if (!s.order_by) {
    candidates.sort_by_score(true);
  } else if (!orders_by_metadata(s)) {
    candidates.sort_by_score(s.order_by->descending);
  } else {
    order_by_metadata_sort(candidates, *s.order_by, docs, types, now);
  }
  // DISTINCT runs after ordering, so each distinct row keeps its best-placed candidate.
  if (s.distinct) apply_distinct(candidates, s.projection, docs, types, now);

  std::vector<search::FacetResult> facets;
  // Facets are counted over every remaining candidate, not just the returned page.
  if (!s.facets.empty()) facets = search::count_facets_for_ids(s.facets, metadata, candidates.ids, kFacetTopN);

  QM_ASSIGN_OR_RETURN(SqlSearchResult out,
                      page_and_project(engine, s, candidates, batch.query, types, now, retrieval_page(s)));
  out.facets = std::move(facets);
  // These are the stats of the last engine round; on the column-index path they stay zero.
  out.stats = stats;
  return out;
}

}  // namespace quelmar::exec
