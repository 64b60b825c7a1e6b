// The tiered search pipeline (DagRunner::run) and one table search end to end (run_table_search).
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "quelmar/index/graph_expand.h"
#include "quelmar/index/query_embed.h"
#include "quelmar/index/retrieval_runtime.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/util/diagnostics.h"
#include "quelmar/search/fusion.h"
#include "quelmar/search/phrase_filter.h"
#include "quelmar/persist/search_log.h"
#include "quelmar/search/snippets.h"
#include "quelmar/search/tier3.h"

namespace quelmar::search {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_us(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

void cut(core::CandidateSet& c, uint32_t budget) {
  if (c.size() > budget) c = c.slice_range(0, budget);
}

int64_t unix_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

core::DocMetadataById metadata_by_id(const FetchedDocs& docs) {
  core::DocMetadataById out;
  for (const auto& [id, doc] : docs)
    if (doc) out.emplace(id, doc->metadata);
  return out;
}

}  // namespace

namespace {

// The score given to entries appended after the ranked list (matches of filters only, graph neighbours,
// documents found only through the implicit vector): never above any ranked entry, so a later re-sort
// keeps them behind.
float trailing_score(const core::CandidateSet& ranked) {
  float floor = 0.0f;
  for (float s : ranked.scores)
    if (s < floor) floor = s;
  return floor;
}

// Appends the ids of `extra` that `out` does not hold yet, in order, with one trailing score.
void append_new(core::CandidateSet& out, const core::CandidateSet& extra, float score,
                std::unordered_set<core::DocId>& seen) {
  for (core::DocId id : extra.ids)
    if (seen.insert(id).second) out.push(id, score);
}

// Fuses the first tier's lists into one ranked list. With a query vector given by the caller, the lexical
// and dense lists are fused by reciprocal rank and sorted by the fused score; a vector
// derived from the query text only adds documents after every text match. Filter matches follow.
core::CandidateSet fuse_tier1(core::Batch& batch, const index::Tier1Lists& lists) {
  core::CandidateSet out;
  std::unordered_set<core::DocId> seen;
  const bool both = !lists.lexical.empty() && !lists.dense.empty();
  if (both && !batch.implicit_vector) {
    out = rrf_merge(lists.lexical, lists.dense, std::max<uint32_t>(batch.rrf_k, 1));
    // Equal fused scores keep the order of first appearance (the lexical list's, then the dense list's):
    // on a tie the text match stays ahead, as in the usual fusion. Both lists are gathered to the fusion
    // window whatever the page, so this order, too, is the same for every page inside it.
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.scores[a] > out.scores[b]; });
    out.reorder(order);
    if (batch.provenance)
      for (size_t i = 0; i < out.size(); ++i) batch.provenance->record_rrf(out.ids[i], out.scores[i]);
  } else {
    out = lists.lexical.empty() ? lists.dense : lists.lexical;
  }
  seen.insert(out.ids.begin(), out.ids.end());
  if (both && batch.implicit_vector) append_new(out, lists.dense, trailing_score(out), seen);
  if (!lists.filtered.empty()) append_new(out, lists.filtered, trailing_score(out), seen);
  return out;
}

}  // namespace

RunStats DagRunner::run(core::Batch& batch, const core::TierBudgets& budgets) {
  RunStats stats;
  if (!batch.table.empty()) {
    if (auto st = ensure_table_queryable(batch.table); !st.is_ok()) {
      util::write_diagnostic(st.message());
      return stats;
    }
  }
  if (batch.distributed) {
    if (auto refused = check_distributed(batch); !refused.is_ok()) {
      stats.failure = refused.detail();
      return stats;
    }
  }
  // The query's quoted phrases, read before an expansion rewrites its text.
  std::optional<PhraseFilter> phrases;
  if (batch.sparse && !batch.table.empty()) {
    auto parsed = phrase_filter_for(*this, batch.table, batch.query);
    if (!parsed.is_ok()) {
      stats.failure = parsed.detail();
      return stats;
    }
    phrases = std::move(*parsed);
  }
  if (batch.expand && !batch.table.empty()) batch.query = corpus_.expand_query_terms(batch.table, batch.query);
  const TombstoneIds& deleted = tombstones_for(batch.table);
  index::RetrievalRuntime runtime(corpus_);

  // Tier 1: the lexical and dense lists, from memory or from the on-disk segments, minus deleted ids.
  auto tier_start = Clock::now();
  const core::TierBudgets gather = gather_budgets(budgets, deleted.size());
  // The segments' graphs, when the table has them, stand in for the in-memory dense search.
  RunStats hnsw_stats;
  core::CandidateSet segment_dense;
  const bool dense_from_segments = run_segment_hnsw_path(batch, gather, runtime, hnsw_stats, segment_dense);
  const bool dense = batch.dense;
  if (dense_from_segments) batch.dense = false;
  index::Tier1Lists lists = runtime.tier1_lists(batch, gather);
  batch.dense = dense;
  if (dense_from_segments) lists.dense = std::move(segment_dense);
  const bool lexical_from_segments =
      batch.sparse && run_segment_bm25_path(batch, gather, runtime, stats, lists.lexical);
  if (dense_from_segments && !lexical_from_segments) {
    stats.segments_scanned = hnsw_stats.segments_scanned;
    stats.segment_workers = hnsw_stats.segment_workers;
  }
  stats.dense_local = batch.distributed && (dense_from_segments || (batch.dense && batch.query_vector &&
                                                                    !batch.query_vector->empty()));
  if (phrases && !stats.failure) {
    // Only documents holding the phrases stay in the lexical list, which is searched deeper until it
    // is as long as asked for or holds every document with a query term. Each round asks each source
    // for n entries, so that a shorter answer means it has no more.
    auto kept = phrases->gather(gather.tier1, [&](size_t n) -> util::Result<core::CandidateSet> {
      const uint32_t depth = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
      core::CandidateSet list;
      if (!lexical_from_segments) return runtime.lexical_list(batch, depth);
      run_segment_bm25_path(batch, core::TierBudgets{depth, depth, depth}, runtime, stats, list);
      if (stats.failure) return util::err(*stats.failure);
      return list;
    });
    if (!kept.is_ok()) {
      stats.failure = kept.detail();
      return stats;
    }
    lists.lexical = std::move(*kept);
  }
  for (core::CandidateSet* list : {&lists.lexical, &lists.dense, &lists.filtered}) list->remove_ids(deleted);
  stats.tier1 = static_cast<uint32_t>(
      std::min<size_t>(lists.lexical.size() + lists.dense.size() + lists.filtered.size(), UINT32_MAX));
  for (core::CandidateSet* list : {&lists.lexical, &lists.dense, &lists.filtered}) cut(*list, budgets.tier2);
  if (batch.provenance) batch.provenance->record().tier1.latency_us = elapsed_us(tier_start);

  // Tier 2: fusion, graph neighbours after the ranked entries, the CRAG filter, the tier-2 cut.
  tier_start = Clock::now();
  batch.candidates = fuse_tier1(batch, lists);
  if (batch.graph_expand && !batch.candidates.empty()) {
    const core::CandidateSet expanded = index::graph_expand::expand(corpus_, batch.table, batch.candidates,
                                                                    std::max<uint32_t>(batch.depth, 1));
    core::CandidateSet neighbours;
    for (size_t i = batch.candidates.size(); i < expanded.size(); ++i) neighbours.push(expanded.ids[i], 0.0f);
    neighbours.remove_ids(deleted);
    std::unordered_set<core::DocId> seen(batch.candidates.ids.begin(), batch.candidates.ids.end());
    append_new(batch.candidates, neighbours, trailing_score(batch.candidates), seen);
  }
  if (batch.crag) {
    const auto removed = apply_crag(batch.candidates);
    if (batch.provenance)
      for (core::DocId id : removed)
        batch.provenance->record_drop(id, core::DropStage::CragFilter, "removed by CRAG median relevance filter");
  }
  cut(batch.candidates, budgets.tier2);
  stats.tier2 = static_cast<uint32_t>(batch.candidates.size());
  if (batch.provenance) batch.provenance->record().tier2.latency_us = elapsed_us(tier_start);

  // Tier 3: a dense-only search with the caller's vector is re-scored exactly from the stored vectors;
  // every other ranking is final. Then the final cut.
  tier_start = Clock::now();
  const std::vector<core::DocId> before = batch.candidates.ids;
  const bool rescore = batch.dense && !batch.sparse && !batch.implicit_vector;
  if (db_path_ && rescore)
    tier3_rescore(*db_path_, batch, budgets, corpus_, table_state(batch.table).has_quant_sidecars());
  cut(batch.candidates, budgets.tier3);
  stats.tier3 = static_cast<uint32_t>(batch.candidates.size());
  if (batch.provenance) {
    const std::unordered_set<core::DocId> kept(batch.candidates.ids.begin(), batch.candidates.ids.end());
    for (core::DocId id : before)
      if (!kept.count(id)) batch.provenance->record_drop(id, core::DropStage::Tier2BudgetCut, "cut at tier2\u2192tier3 budget");
    batch.provenance->record().tier3.latency_us = elapsed_us(tier_start);
  }
  if (db_path_ && !batch.table.empty() && table_state(batch.table).has_quant_sidecars())
    stats.decompressions = stats.tier3;
  return stats;
}

util::Result<std::vector<std::optional<core::StoredDoc>>> page_documents(DagRunner& engine, const std::string& table,
                                                                         const std::vector<core::DocId>& ids,
                                                                         std::optional<FetchedDocs> fetched) {
  if (!fetched) {
    util::Result<FetchedDocs> docs = engine.fetch_documents(table, ids);
    if (!docs.is_ok()) {
      // Stored documents that cannot be read are a damaged file, whatever the reader called the failure.
      util::Error e = docs.detail();
      if (e.code == util::ErrorCode::kUnknown) e.code = util::ErrorCode::kCorruption;
      return e;
    }
    fetched = std::move(docs).value();
  }
  std::unordered_map<core::DocId, core::StoredDoc*> by_id;
  for (auto& [id, doc] : *fetched)
    if (doc) by_id.emplace(id, &*doc);
  std::vector<std::optional<core::StoredDoc>> out;
  out.reserve(ids.size());
  for (core::DocId id : ids) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(*it->second);
    }
  }
  return out;
}

util::Result<TableSearchOutput> run_table_search(DagRunner& engine, const TableSearchOptions& options) {
  std::optional<std::string> strategy = options.strategy;
  const auto db = engine.db_path();
  if (!strategy && db && engine.table_state(options.table).index_mode() == storage::ManifestIndexMode::SegmentOnly)
    strategy = "sparse";

  core::Batch request;
  request.table = options.table;
  request.query = options.query;
  apply_strategy_flags(request, strategy);
  if (options.graph_expand) request.graph_expand = true;
  if (db && request.dense && !request.sparse && !request.diskann && engine.has_diskann(options.table))
    request.diskann = true;
  request.query_vector = options.query_vector;
  if (request.dense && !options.query_vector) {
    // Without the caller's vector the text decides the ranking. Only a dense strategy still looks for
    // more documents through the hashed-token vector, after every text match.
    const auto dim = engine.vector_dim(options.table);
    if (!request.sparse && dim) {
      request.query_vector = index::query_embed::lexical_proxy_vector(options.query, static_cast<size_t>(*dim),
                                                                   engine.tokenizer(options.table));
      request.implicit_vector = true;
    } else {
      request.dense = false;
    }
    request.sparse = true;
    request.diskann = request.diskann && request.dense;
  }
  request.depth = options.depth.value_or(2);
  request.decay = options.decay;
  request.boosts = options.boosts;
  request.sparse_query = options.sparse;
  request.custom_bm25 = options.custom_bm25;
  request.k1 = options.k1;
  request.b = options.b;
  if (options.explain) request.provenance.emplace(options.query, strategy);

  // A filter narrows every round's candidates, deepening the search until the page is full.
  const uint64_t depth = uint64_t{options.top_k.value_or(20)} + options.offset.value_or(0);
  const bool reorders = !options.boosts.empty() || options.decay || !options.facets.empty();
  const core::TierBudgets budgets = page_budgets(keep_depth(tune_ctx(base_budgets(options), options.query, strategy)),
                                                 request, depth, reorders, options.window);
  if (!options.table.empty()) QM_RETURN_IF_ERROR(engine.ensure_table_queryable(options.table));
  const auto started = Clock::now();
  core::Batch batch;
  RunStats stats;
  uint32_t rounds = 0;
  QM_RETURN_IF_ERROR(repeat_until_filled(budgets, depth, [&](const core::TierBudgets& b) -> util::Result<FilteredRound> {
    batch = request;
    stats = engine.run(batch, b);
    ++rounds;
    if (stats.failure) return util::err(*stats.failure);
    if (!options.filter) return FilteredRound{batch.candidates.size(), true};
    QM_RETURN_IF_ERROR(options.filter(batch.candidates));
    return FilteredRound{batch.candidates.size(), stats.tier3 < b.tier3};
  }));

  const bool knobs = !options.boosts.empty() || options.decay.has_value();
  std::optional<FetchedDocs> fetched;
  if (knobs || !options.facets.empty()) {
    QM_ASSIGN_OR_RETURN(FetchedDocs docs, engine.fetch_documents(options.table, batch.candidates.ids));
    fetched = std::move(docs);
  }
  core::DocMetadataById metadata;
  if (fetched) metadata = metadata_by_id(*fetched);
  if (knobs) {
    apply_ranking_knobs_with_docs(batch.candidates, metadata, options.boosts, options.decay, unix_now_ms(),
                                  batch.provenance ? &*batch.provenance : nullptr);
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  TableSearchOutput out;
  out.stats = stats;
  out.page = batch.candidates.slice_range(options.offset.value_or(0), options.top_k.value_or(20));
  if (options.explain) {
    uint32_t workers = stats.segment_workers;
    if (workers == 0 && batch.distributed) workers = engine.db_path() ? engine.segment_worker_count(options.table) : 1;
    out.explain = explain_line(batch, strategy, stats, workers);
    if (options.filter)
      *out.explain += " filter=in_retrieval rounds=" + std::to_string(rounds) + " where=" + options.filter_text;
  }
  if (!options.facets.empty() && fetched) {
    out.facets = count_facets_for_ids(options.facets, metadata, batch.candidates.ids, options.facet_top_n.value_or(20));
  }
  if ((options.documents || options.highlight) && !out.page.empty()) {
    // The documents fetched for facets or ranking knobs hold the page's.
    QM_ASSIGN_OR_RETURN(out.documents, page_documents(engine, options.table, out.page.ids, std::move(fetched)));
  }
  if (options.highlight && !out.page.empty()) {
    const size_t length = options.snippet_len == 0 ? 160 : options.snippet_len;
    const sparse::TokenizerKind tokenizer = engine.tokenizer(options.table);
    const QueryTerms terms = snippet_query_tokens(options.query, tokenizer);
    for (const auto& doc : out.documents)
      out.snippets.push_back(doc ? generate_snippet(doc->text, terms, length, "<em>", "</em>", tokenizer) : std::string());
  }
  if (!options.documents) out.documents.clear();
  if (batch.provenance) {
    batch.provenance->record().failed_workers = stats.failed_workers;
    if (batch.distributed) {
      batch.provenance->record().cluster_workers = stats.cluster_workers;
      if (stats.dense_local) batch.provenance->record().local_parts = {"dense"};
    }
    batch.provenance->set_final(out.page.ids);
    batch.provenance->record().total_latency_ms = elapsed_ms;
    batch.provenance->set_facets(facet_counts(out.facets));
    out.provenance = batch.provenance->finish();
    if (db && out.provenance) persist::append_search_log(*db, options.table, *out.provenance);
  }
  return out;
}

}  // namespace quelmar::search
