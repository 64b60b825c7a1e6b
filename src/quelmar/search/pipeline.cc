// The tiered search pipeline (DagRunner::run) and one table search end to end (run_table_search).
#include <chrono>
#include <unordered_set>

#include "quelmar/index/query_embed.h"
#include "quelmar/index/retrieval_runtime.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/search/diagnostics.h"
#include "quelmar/search/fusion.h"
#include "quelmar/persist/search_log.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_settings.h"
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

RunStats DagRunner::run(core::Batch& batch, const core::TierBudgets& budgets) {
  RunStats stats;
  if (!batch.table.empty()) {
    if (auto st = ensure_table_queryable(batch.table); !st.is_ok()) {
      write_diagnostic(st.message());
      return stats;
    }
  }
  if (batch.expand && !batch.table.empty()) batch.query = corpus_.expand_query_terms(batch.table, batch.query);
  const TombstoneIds& deleted = tombstones_for(batch.table);
  index::RetrievalRuntime runtime(corpus_);

  // Tier 1: candidate generation, minus deleted ids.
  auto tier_start = Clock::now();
  runtime.run_tier1(batch, budgets);
  batch.candidates.remove_ids(deleted);
  stats.tier1 = static_cast<uint32_t>(batch.candidates.size());
  cut(batch.candidates, budgets.tier1);
  if (batch.provenance) batch.provenance->record().tier1.latency_us = elapsed_us(tier_start);

  // Tier 2: refinement and expansion, fused with the tier-1 list by reciprocal rank.
  tier_start = Clock::now();
  const core::CandidateSet tier1 = batch.candidates;
  runtime.run_tier2(batch, budgets);
  batch.candidates = rrf_merge(tier1, batch.candidates, std::max<uint32_t>(batch.rrf_k, 1));
  if (batch.provenance) {
    for (size_t i = 0; i < batch.candidates.size(); ++i)
      batch.provenance->record_rrf(batch.candidates.ids[i], batch.candidates.scores[i]);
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

  // On-disk segments: their BM25 files, else their graphs.
  if (!run_segment_bm25_path(batch, budgets, runtime, stats)) run_segment_hnsw_path(batch, budgets, runtime, stats);

  // Tier 3: exact re-scoring from stored vectors (with a database directory), then the final cut.
  tier_start = Clock::now();
  const std::vector<core::DocId> before = batch.candidates.ids;
  if (db_path_) tier3_rescore(*db_path_, batch, budgets, corpus_);
  cut(batch.candidates, budgets.tier3);
  stats.tier3 = static_cast<uint32_t>(batch.candidates.size());
  if (batch.provenance) {
    const std::unordered_set<core::DocId> kept(batch.candidates.ids.begin(), batch.candidates.ids.end());
    for (core::DocId id : before)
      if (!kept.count(id)) batch.provenance->record_drop(id, core::DropStage::Tier2BudgetCut, "cut at tier2\u2192tier3 budget");
    batch.provenance->record().tier3.latency_us = elapsed_us(tier_start);
  }
  if (db_path_ && !batch.table.empty()) {
    auto quant = persist::table_has_quant_sidecars(*db_path_, batch.table);
    if (quant.is_ok() && *quant) stats.decompressions = stats.tier3;
  }
  return stats;
}

util::Result<TableSearchOutput> run_table_search(DagRunner& engine, const TableSearchOptions& options) {
  std::optional<std::string> strategy = options.strategy;
  const auto db = engine.db_path();
  if (!strategy && db) {
    auto mode = persist::table_index_mode(*db, options.table);
    if (mode.is_ok() && *mode == storage::ManifestIndexMode::SegmentOnly) strategy = "sparse";
  }

  core::Batch batch;
  batch.table = options.table;
  batch.query = options.query;
  apply_strategy_flags(batch, strategy);
  if (options.graph_expand) batch.graph_expand = true;
  if (db && batch.dense && !batch.sparse && !batch.diskann && persist::table_has_diskann_sidecar(*db, options.table))
    batch.diskann = true;
  batch.query_vector = options.query_vector;
  if (batch.dense && !options.query_vector) {
    if (const auto dim = engine.vector_dim(options.table)) {
      batch.query_vector = index::query_embed::lexical_proxy_vector(options.query, static_cast<size_t>(*dim));
    } else {
      batch.dense = false;
    }
  }
  batch.depth = options.depth.value_or(2);
  batch.decay = options.decay;
  batch.boosts = options.boosts;
  batch.sparse_query = options.sparse;
  batch.custom_bm25 = options.custom_bm25;
  batch.k1 = options.k1;
  batch.b = options.b;
  if (options.explain) batch.provenance.emplace(options.query, strategy);

  const core::TierBudgets budgets = tune_ctx(base_budgets(options), options.query, strategy);
  if (!options.table.empty()) QM_RETURN_IF_ERROR(engine.ensure_table_queryable(options.table));

  const auto started = Clock::now();
  const RunStats stats = engine.run(batch, budgets);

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
  }
  if (!options.facets.empty() && fetched) {
    out.facets = count_facets_for_ids(options.facets, metadata, batch.candidates.ids, options.facet_top_n.value_or(20));
  }
  if (options.highlight && !out.page.empty()) {
    const size_t length = options.snippet_len == 0 ? 160 : options.snippet_len;
    const QueryTerms terms = snippet_query_tokens(options.query);
    if (!fetched) {
      QM_ASSIGN_OR_RETURN(FetchedDocs docs, engine.fetch_documents(options.table, out.page.ids));
      fetched = std::move(docs);
    }
    std::unordered_map<core::DocId, const std::string*> texts;
    for (const auto& [id, doc] : *fetched)
      if (doc) texts.emplace(id, &doc->text);
    for (core::DocId id : out.page.ids) {
      auto it = texts.find(id);
      out.snippets.push_back(it == texts.end() ? std::string() : generate_snippet(*it->second, terms, length, "<em>", "</em>"));
    }
  }
  if (batch.provenance) {
    batch.provenance->set_final(out.page.ids);
    batch.provenance->record().total_latency_ms = elapsed_ms;
    batch.provenance->set_facets(facet_counts(out.facets));
    out.provenance = batch.provenance->finish();
    if (db && out.provenance) persist::append_search_log(*db, options.table, *out.provenance);
  }
  return out;
}

}  // namespace quelmar::search
