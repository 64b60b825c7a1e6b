// The pipeline's on-disk segment paths: per-segment BM25 (from the segments' QBM3 files, or per
// in-memory segment when the table's BM25 index is not in memory), locally or through the cluster, and
// otherwise the per-segment graphs.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "quelmar/index/retrieval_runtime.h"
#include "quelmar/persist/segment_bm25_search.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/util/diagnostics.h"
#include "quelmar/search/segment_merge.h"
#include "quelmar/search/segment_scheduler.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"

namespace quelmar::search {

namespace {

// Segment answers arrive in segment order. They are ranked here: the later steps only cut the list, so
// an unranked list would let an early segment's weaker hits push out a later segment's better ones.
void take_segment_answers(core::CandidateSet& list, core::CandidateSet merged, uint32_t budget) {
  if (merged.empty()) return;
  merged.sort_by_score(true);
  local_top_k(merged, budget);
  list = std::move(merged);
}

// Lost or damaged lexicons and a damaged route are written again (the engine holds the directory's writer
// lock); meanwhile the state lets every query visit those segments. The state reloads on its next use.
void rewrite_segment_choice(const std::string& db, const std::string& table, const persist::TableState& state,
                            storage::StorageCaches* caches) {
  const auto& manifest = state.manifest();
  if (!manifest) return;
  for (uint32_t seg : state.lost_lexicons()) {
    const std::string& name = manifest->segments[seg];
    const std::string lex = persist::segment_bm25_lex_path(db, table, name);
    (void)persist::rebuild_segment_bm25_sidecar(db, table, *manifest, name, lex,
                                                util::path_exists(lex) ? "does not parse" : "missing", caches);
  }
  if (state.route_damaged()) {
    persist::report_index_rebuild(persist::table_bm25_route_path(db, table), "does not open");
    (void)persist::build_bm25_route_index(db, table);
  }
}

// The query's own BM25 parameters; none when it scores with the defaults.
std::optional<sparse::Bm25Params> query_bm25_params(const core::Batch& batch) {
  if (!batch.custom_bm25) return std::nullopt;
  return sparse::Bm25Params{batch.k1, batch.b};
}

}  // namespace

util::Status DagRunner::check_distributed(const core::Batch& batch) const {
  const auto refuse = [&](const std::string& why) {
    return util::Status(util::err(util::ErrorCode::kInvalidArgument, "a distributed search " + why));
  };
  if (!cluster_) {
    const auto path = util::env_string("QUELMAR_CLUSTER_CONFIG");
    if (!path) return refuse("needs a cluster: QUELMAR_CLUSTER_CONFIG names no configuration file");
    // The configuration was read when the database opened; read again, it tells what is wrong with it.
    auto loaded = distributed::ClusterConfig::load(*path);
    if (loaded.is_ok())
      return refuse("needs a cluster: the configuration " + *path + " was not readable when the database opened");
    util::Error e = loaded.detail();
    e.message = "a distributed search needs a cluster: " + e.message;
    if (e.code == util::ErrorCode::kUnknown) e.code = util::ErrorCode::kInvalidArgument;
    return util::Status(std::move(e));
  }
  if (batch.table.empty() || !db_path_) return refuse("needs a database on disk that the workers share");
  if (!batch.sparse) return refuse("needs a text query: the workers answer BM25 searches only");
  if (table_state(batch.table).index_mode() != storage::ManifestIndexMode::SegmentOnly)
    return refuse("cannot run on table " + batch.table +
                  ": its text index is one merged index, and the workers search per-segment indexes (tables "
                  "bulk-loaded without embeddings have them)");
  return util::Status::ok();
}

bool DagRunner::run_segment_bm25_path(const core::Batch& batch, const core::TierBudgets& budgets,
                                      const index::RetrievalRuntime& runtime, RunStats& stats,
                                      core::CandidateSet& list) {
  if (batch.table.empty() || !db_path_) return false;
  const std::string& table = batch.table;
  if (table_state(table).index_mode() == storage::ManifestIndexMode::SegmentOnly)
    rewrite_segment_choice(*db_path_, table, table_state(table), caches_.get());
  const persist::TableState& state = table_state(table);
  // Sidecar mode searches the segments' files (rebuilding those that are lost); memory mode the
  // in-memory segments, and only when the table's BM25 index is not in memory.
  const bool sidecar = state.index_mode() == storage::ManifestIndexMode::SegmentOnly;
  if (!sidecar) {
    if (!state.has_segment_bm25()) return false;
    const index::TableCorpus* t = corpus_.table(table);
    if (t != nullptr && t->bm25().doc_count() > 0) return false;
  }

  const uint32_t segments = segment_parallelism(table);
  const uint32_t workers = segment_worker_count(table);
  const bool parallel = batch.distributed || (sidecar && segments >= 2 && workers > 1);
  stats.segment_workers = segments >= 2 && parallel ? workers : 1;
  const uint64_t per_segment_k = std::min<uint64_t>(budgets.tier1, 2 * uint64_t{budgets.tier3});

  std::vector<uint32_t> indices(segments);
  std::iota(indices.begin(), indices.end(), uint32_t{0});
  if (segments >= 2 && sidecar) indices = state.bm25_segments_for_query(segments, batch.query);
  stats.segments_scanned = static_cast<uint32_t>(indices.size());

  core::CandidateSet merged;
  if (batch.distributed && cluster_ && sidecar) {
    // The coordinator's own manifest says which ids each segment can hold; a reply outside them is wrong.
    const auto& manifest = state.manifest();
    distributed::SegmentIdCheck id_check;
    if (manifest) {
      id_check = [&m = *manifest](uint32_t seg, uint64_t id) {
        if (seg >= m.segments.size()) return false;
        for (const auto& meta : m.segment_meta)
          if (meta.file == m.segments[seg]) return id >= meta.min_id && id <= meta.max_id;
        return true;  // no record of the segment's range: nothing to check against
      };
    }
    auto answer = cluster_->segment_bm25_search(table, batch.query, static_cast<uint32_t>(per_segment_k), indices,
                                                budgets.tier1, id_check, query_bm25_params(batch));
    merged = std::move(answer.candidates);
    std::string reasons;
    for (const auto& f : answer.failures) {
      util::write_diagnostic("distributed segment BM25 failed for table " + table + ": worker " + f.worker + ": " +
                       f.message);
      stats.failed_workers.push_back(f.worker);
      reasons += (reasons.empty() ? "" : "; ") + f.worker + ": " + f.message;
    }
    stats.cluster_workers = static_cast<uint32_t>(answer.workers_asked);
    stats.all_workers_failed = answer.all_failed();
    // Nothing answered: an empty page would look like "no match".
    if (stats.all_workers_failed && !stats.failure)
      stats.failure = util::err(util::ErrorCode::kIo, "distributed search of table " + table +
                                                           " failed: every worker failed (" + reasons + ")");
  } else {
    storage::StorageCaches* caches = caches_.get();
    const std::string& query = batch.query;
    const std::string& db = *db_path_;
    const sparse::Bm25Params params = query_bm25_params(batch).value_or(sparse::Bm25Params{});
    std::mutex failure_mutex;
    const SegmentSearch from_file = [&](uint32_t seg) -> core::CandidateSet {
      if (!state.manifest()) return {};
      auto found = persist::search_segment_bm25_healing(db, table, *state.manifest(), seg, query, per_segment_k, caches,
                                                        params);
      if (found.is_ok()) return std::move(found).value();
      // The answer would lack the segment's documents: the search fails instead of skipping them.
      std::lock_guard<std::mutex> hold(failure_mutex);
      if (!stats.failure) stats.failure = found.detail();
      return {};
    };
    const SegmentSearch in_memory = [&](uint32_t seg) {
      return runtime.segment_candidates(table, seg, query, budgets);
    };
    const uint32_t threads = parallel && workers > 1 && indices.size() >= 2 ? workers : 1;
    merged = merge_in_segment_order(search_each_segment(indices, threads, sidecar ? from_file : in_memory));
  }
  take_segment_answers(list, std::move(merged), budgets.tier1);
  return true;
}

bool DagRunner::run_segment_hnsw_path(const core::Batch& batch, const core::TierBudgets& budgets,
                                      const index::RetrievalRuntime& runtime, RunStats& stats,
                                      core::CandidateSet& list) {
  if (!batch.dense || !db_path_ || batch.table.empty()) return false;
  if (!batch.query_vector || batch.query_vector->empty()) return false;
  // A table small enough for an exact scan is searched whole from memory instead.
  if (const index::TableCorpus* t = corpus_.table(batch.table); t != nullptr && t->prefers_exact_scan()) return false;
  // The partition graphs are searched in memory; their files may lag behind adds until close.
  if (!corpus_.has_segment_hnsw(batch.table)) return false;
  const uint32_t segments = segment_parallelism(batch.table);
  const uint32_t workers = segment_worker_count(batch.table);
  stats.segments_scanned = segments;
  stats.segment_workers = segments > 1 && workers > 1 && batch.distributed ? workers : 1;
  const std::span<const float> query(*batch.query_vector);
  core::CandidateSet merged = run_for_segments(workers, segments, batch.distributed, [&](uint32_t seg) {
    return runtime.segment_dense_candidates(batch.table, query, seg, budgets.tier2);
  });
  const bool found = !merged.empty();
  take_segment_answers(list, std::move(merged), budgets.tier2);
  return found;
}

}  // namespace quelmar::search
