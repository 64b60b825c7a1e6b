/*
 * Restores a table's in-memory indexes from its sidecar files, and loads and saves the BM25 and
 * learned-sparse sidecars. restore_bm25_index runs the steps in order: BM25 first, then the
 * learned-sparse file, then the graph and vector files through restore_graphs, then turboquant
 * segments. BM25 prefers the merged per-segment snapshots, repaired from segment files, then falls
 * back to the table-wide file and finally to a rebuild from the corpus. When table_files_current
 * is false, table-wide files are neither trusted nor written here; indexes are rebuilt in memory
 * for the caller to write. Per-segment snapshots load in parallel, each job filling only its own
 * slot.
 */
#include "quelmar/persist/bm25_sidecars.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <exception>

#include "quelmar/dense/diskann.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/lsp1_format.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {

template <typename T, typename Load>
util::Result<std::optional<T>> load_if_present(const std::string& path, Load load) {
  // A missing path yields an empty optional rather than an error; an existing file that fails to
  // load returns load's error.
  if (!util::path_exists(path)) return std::optional<T>{};
  QM_ASSIGN_OR_RETURN(T value, load(path));
  return std::optional<T>(std::move(value));
}

// Runs job(i) for i in [0, n) on a dedicated arena of ingest_thread_count() threads.
template <typename Job>
util::Status run_on_ingest_pool(size_t n, Job job) {
  // A job that throws stops parallel_for and the exception reaches this thread, where it becomes
  // an error Status instead of escaping to the caller.
  try {
    tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
    arena.execute([&] { tbb::parallel_for(size_t{0}, n, [&](size_t i) { job(i); }); });
  } catch (const std::exception& e) {
    return util::Status::error(e.what());
  }
  return util::Status::ok();
}

// Per listed segment (manifest order): its BM25 snapshot, or nothing when it has none that loads. With
// `repair`, a segment whose file exists but whose sidecar is missing or does not decode gets the sidecar
// rebuilt from the file first.
util::Result<std::vector<std::optional<sparse::Bm25Snapshot>>> segment_bm25_snapshots(
    std::string_view db, std::string_view table, const storage::TableManifestFile& manifest, bool repair) {
  // One slot per manifest segment, in manifest order; each job writes only snaps[i], so the jobs
  // share no other state, and a slot left empty simply contributes nothing to the merge.
  std::vector<std::optional<sparse::Bm25Snapshot>> snaps(manifest.segments.size());
  QM_RETURN_IF_ERROR(run_on_ingest_pool(snaps.size(), [&](size_t i) {
    const std::string& name = manifest.segments[i];
    const std::string sidecar = segment_bm25_bin_path(db, table, name);
    auto loaded = load_if_present<sparse::Bm25Snapshot>(
        sidecar, [&](const std::string& p) { return load_bm25_snapshot_mmap(p, nullptr); });
    if (loaded.is_ok() && loaded->has_value()) {
      // The sidecar loaded, but in repair mode its lexicon is checked too; a lexicon that cannot
      // be read or parsed is rewritten together with the sidecar from the loaded snapshot. The
      // save's status is ignored, so the loaded snapshot is kept even if rewriting fails.
      if (repair) {
        // The lexicon is written with the sidecar, from the same snapshot.
        const std::string lex = segment_bm25_lex_path(db, table, name);
        auto bytes = util::read_file(lex);
        const auto parsed = bytes.is_ok() ? sparse::Bm25LexiconView::parse(*bytes).status()
                                          : util::Status::error(util::path_exists(lex) ? bytes.message() : "missing");
        if (!parsed.is_ok()) {
          report_index_rebuild(lex, parsed.message());
          (void)save_segment_bm25_sidecar(db, table, name, **loaded);
        }
      }
      snaps[i] = std::move(**loaded);
      return;
    }
    const std::string file = segment_path(db, table, name);
    // Without repair, or when the segment file itself is gone, the slot stays empty.
    if (!repair || !util::path_exists(file)) return;
    // The reason is "missing" when the sidecar was simply absent, otherwise the decode error.
    report_index_rebuild(sidecar, loaded.is_ok() ? "missing" : loaded.message());
    auto rebuilt = storage::bm25_snapshot_from_segment(file, manifest.tokenizer);
    // If rebuilding or saving fails, the rebuilt snapshot is dropped too, so the slot stays empty
    // even when only the save failed.
    if (!rebuilt.is_ok() || !save_segment_bm25_sidecar(db, table, name, *rebuilt).is_ok()) return;
    snaps[i] = std::move(rebuilt).value();
  }));
  return snaps;
}

// Empty slots are dropped before merging; the merged result is whatever merge_snapshots makes of
// the snapshots that loaded.
std::optional<sparse::Bm25Snapshot> merge_loaded(std::vector<std::optional<sparse::Bm25Snapshot>> snaps) {
  std::vector<sparse::Bm25Snapshot> present;
  for (auto& s : snaps)
    if (s) present.push_back(std::move(*s));
  return sparse::Bm25Snapshot::merge_snapshots(std::move(present));
}

util::Status restore_bm25(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                          storage::StorageCaches* caches, bool table_files_current) {
  std::optional<sparse::Bm25Snapshot> merged;
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (manifest) {
    QM_ASSIGN_OR_RETURN(auto snaps, segment_bm25_snapshots(db, table, *manifest, /*repair=*/true));
    merged = merge_loaded(std::move(snaps));
  }
  if (merged) {
    corpus.restore_bm25(table, std::move(*merged));
    // The table-wide file stands in when segment sidecars are gone: its structure is checked (not its
    // postings, which are decoded only when it is used) and it is written again when it fails. Files
    // that are owed are written by the caller anyway.
    const std::string path = bm25_table_bin_path(db, table);
    // With stale table files the check is skipped, since the caller rewrites them. Otherwise an
    // existing file is loaded to verify it, and an absent one counts as a failure so that it gets
    // written.
    const auto checked = !table_files_current       ? util::Status::ok()
                         : util::path_exists(path) ? storage::load_cached_bm25_segment(path).status()
                                                   : util::Status::error("missing");
    if (!checked.is_ok()) {
      report_index_rebuild(path, checked.message());
      // The cached blob is dropped before rewriting so that later reads do not reuse the old
      // mapping of a file that failed.
      if (caches != nullptr) caches->invalidate_index_blob(path);
      if (auto snapshot = corpus.bm25_snapshot(table)) QM_RETURN_IF_ERROR(sparse::write_qbm3_file(path, *snapshot));
    }
    return util::Status::ok();
  }
  // The table-wide bm25.bin is used as the source only when it is current; a lagging one is never
  // restored.
  if (table_files_current) {
    QM_ASSIGN_OR_RETURN(auto table_file, load_bm25_sidecar(db, table, caches));
    if (table_file) {
      corpus.restore_bm25(table, std::move(*table_file));
      return util::Status::ok();
    }
  }
  // Last resort: the BM25 index is rebuilt from the corpus documents, and it is written to
  // bm25.bin only when table files are current, because otherwise the caller writes it.
  corpus.rebuild_bm25(table);
  if (!table_files_current) return util::Status::ok();
  if (auto snapshot = corpus.bm25_snapshot(table)) {
    QM_RETURN_IF_ERROR(sparse::write_qbm3_file(bm25_table_bin_path(db, table), *snapshot));
  }
  return util::Status::ok();
}

dense::hnsw::GraphBuild graph_build_of(const index::CorpusStore& corpus, std::string_view table) {
  const index::TableCorpus* t = corpus.table(table);
  // A table the corpus does not hold gets the default graph build parameters.
  return t != nullptr ? t->graph_build() : dense::hnsw::default_graph_build();
}

util::Status restore_graphs(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                            uint32_t partitions, storage::StorageCaches* caches, bool table_files_current) {
  // The table's graph build settings are applied first so that every rebuild below uses them.
  apply_table_graph_build(db, table, corpus);
  QM_ASSIGN_OR_RETURN(auto shards, load_segment_hnsw_shards(db, table, partitions, caches));
  const index::TableCorpus* loaded = corpus.table(table);
  // Graphs that do not cover exactly the documents of their segment are rebuilt below.
  if (!shards.empty() && loaded != nullptr && segment_graphs_match(*loaded, shards, partitions)) {
    std::vector<std::pair<uint32_t, dense::HnswIndex>> graphs;
    for (auto& [shard, graph] : shards) graphs.emplace_back(shard, std::move(graph));
    corpus.restore_segment_hnsw(table, std::move(graphs), /*complete=*/true);
  }

  if (!table_files_current) {
    // The caller writes every table-wide file from what is rebuilt here.
    const index::TableCorpus* t = corpus.table(table);
    if (t == nullptr || !t->has_vectors()) return util::Status::ok();
    // The table-level graph is rebuilt only when there are at least kMinGraphDocs documents;
    // partition graphs and DiskANN are always rebuilt for a table with vectors.
    if (t->docs().size() >= index::kMinGraphDocs) corpus.rebuild_hnsw(table);
    corpus.rebuild_segment_hnsw(table, partitions);
    corpus.rebuild_diskann(table);
    return util::Status::ok();
  }

  // Files absent from the start are reported here; damaged ones were reported as they were discarded.
  const bool graph_absent = !util::path_exists(table_hnsw_bin_path(db, table));
  const bool vectors_absent = !util::path_exists(table_vectors_bin_path(db, table));
  const bool diskann_absent = !util::path_exists(table_diskann_bin_path(db, table));
  const bool has_vectors = loaded != nullptr && loaded->has_vectors();
  QM_ASSIGN_OR_RETURN(auto table_graph, load_table_hnsw_sidecar(db, table, caches));
  // When hnsw.bin does not load, it is rebuilt and saved unless segment graphs were restored, no
  // hnsw.bin existed, and the table is either too small for a graph or has no vectors.
  if (table_graph) {
    corpus.restore_hnsw(table, std::move(*table_graph));
  } else if (!corpus.has_segment_hnsw(table) || !graph_absent ||
             (has_vectors && loaded->docs().size() >= index::kMinGraphDocs)) {
    // A table large enough for a graph keeps it in "hnsw.bin": a missing or damaged one is rebuilt
    // (and one that stands in for absent partition graphs).
    if (has_vectors && graph_absent) report_index_rebuild(table_hnsw_bin_path(db, table), "missing");
    corpus.rebuild_hnsw(table);
    if (auto graph = corpus.hnsw_snapshot(table)) QM_RETURN_IF_ERROR(save_table_hnsw_sidecar(db, table, *graph));
  }

  if (!corpus.has_segment_hnsw(table)) {
    // Shard paths missing before the replacement are collected so that only the ones it then
    // creates are reported as rebuilt.
    std::vector<std::string> absent;
    for (uint32_t shard = 0; shard < partitions; ++shard)
      if (!util::path_exists(segment_hnsw_shard_path(db, table, shard))) absent.push_back(segment_hnsw_shard_path(db, table, shard));
    QM_RETURN_IF_ERROR(replace_segment_hnsw_shards(db, table, corpus, partitions));
    for (const auto& path : absent)
      if (util::path_exists(path)) report_index_rebuild(path, "missing");
  }

  QM_ASSIGN_OR_RETURN(auto vectors, load_table_vector_sidecar(db, table, caches));
  // The vector file is rewritten from the corpus only when it did not load and the table has
  // vectors.
  if (!vectors && has_vectors) {
    if (vectors_absent) report_index_rebuild(table_vectors_bin_path(db, table), "missing");
    QM_RETURN_IF_ERROR(save_table_vectors(db, table, corpus));
  }
  QM_ASSIGN_OR_RETURN(auto diskann, load_table_diskann_sidecar(db, table, caches));
  if (diskann) {
    corpus.restore_diskann(table, std::move(*diskann));
    return util::Status::ok();
  }
  if (has_vectors && diskann_absent) report_index_rebuild(table_diskann_bin_path(db, table), "missing");
  // DiskANN is built from the loaded vector snapshot when there is one; if the build yields
  // nothing, nothing is saved and the restore still succeeds.
  if (vectors) {
    if (auto graph = dense::diskann::build_index_from_snapshot(*vectors, graph_build_of(corpus, table))) {
      QM_RETURN_IF_ERROR(save_table_diskann_sidecar(db, table, *graph));
      corpus.restore_diskann(table, std::move(*graph));
    }
    return util::Status::ok();
  }
  const index::TableCorpus* t = corpus.table(table);
  // With neither a DiskANN file nor a vector file, DiskANN is rebuilt from the corpus, but only
  // for a table that has documents.
  if (t != nullptr && !t->docs().empty()) {
    corpus.rebuild_diskann(table);
    if (auto graph = corpus.diskann_snapshot(table)) QM_RETURN_IF_ERROR(save_table_diskann_sidecar(db, table, *graph));
  }
  return util::Status::ok();
}

}  // namespace

util::Result<sparse::Bm25Snapshot> load_bm25_snapshot_mmap(const std::string& path, storage::StorageCaches* caches) {
  // The snapshot is decoded from the mapped bytes of the qbm3 file.
  QM_ASSIGN_OR_RETURN(storage::SharedMapping mapping, storage::get_or_mmap(path, caches));
  return sparse::snapshot_from_qbm3(mapping->bytes());
}

util::Result<std::optional<sparse::Bm25Snapshot>> load_bm25_sidecar(std::string_view db, std::string_view table,
                                                                    storage::StorageCaches* caches) {
  return load_rebuildable<sparse::Bm25Snapshot>(bm25_table_bin_path(db, table), caches, [&](const std::string& p) {
    return load_bm25_snapshot_mmap(p, caches);
  });
}

util::Result<std::optional<sparse::Bm25Snapshot>> load_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                                                            std::string_view segment,
                                                                            storage::StorageCaches* caches) {
  return load_if_present<sparse::Bm25Snapshot>(segment_bm25_bin_path(db, table, segment), [&](const std::string& p) {
    return load_bm25_snapshot_mmap(p, caches);
  });
}

util::Result<std::optional<sparse::Bm25Snapshot>> load_merged_segment_bm25_sidecars(std::string_view db,
                                                                                    std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // A table without a manifest has no segment sidecars, which gives an empty optional rather than
  // an error.
  if (!manifest) return std::optional<sparse::Bm25Snapshot>{};
  // Repair is off, so nothing is written: missing or damaged sidecars are just left out of the
  // merge.
  QM_ASSIGN_OR_RETURN(auto snaps, segment_bm25_snapshots(db, table, *manifest, /*repair=*/false));
  return merge_loaded(std::move(snaps));
}

util::Result<std::optional<sparse::SparseSnapshot>> load_sparse_sidecar(std::string_view db, std::string_view table,
                                                                       storage::StorageCaches* caches) {
  return load_if_present<sparse::SparseSnapshot>(
      sparse_table_bin_path(db, table), [&](const std::string& p) -> util::Result<sparse::SparseSnapshot> {
        QM_ASSIGN_OR_RETURN(storage::SharedMapping mapping, storage::get_or_mmap(p, caches));
        return sparse::snapshot_from_lsp1(mapping->bytes());
      });
}

util::Status save_sparse_sidecar(std::string_view db, std::string_view table, const sparse::SparseSnapshot& snapshot) {
  // The indexes directory is created first so that the write has a parent directory.
  QM_RETURN_IF_ERROR(util::create_dir_all(storage::indexes_dir(db, table)));
  return sparse::write_lsp1_file(sparse_table_bin_path(db, table), snapshot);
}

util::Result<std::vector<std::optional<std::string>>> list_segment_bm25_bins(std::string_view db,
                                                                             std::string_view table) {
  std::vector<std::optional<std::string>> out;
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return out;
  for (const auto& name : manifest->segments) {
    std::string path = segment_bm25_bin_path(db, table, name);
    // Each manifest segment keeps its position, with nullopt for a missing sidecar, so entries
    // line up with manifest.segments.
    out.push_back(util::path_exists(path) ? std::optional<std::string>(std::move(path)) : std::nullopt);
  }
  return out;
}

util::Status restore_bm25_index(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                uint32_t partitions, storage::StorageCaches* caches, bool table_files_current) {
  QM_RETURN_IF_ERROR(restore_bm25(db, table, corpus, caches, table_files_current));
  // Learned-sparse weights live only in this file: a damaged one cannot be rebuilt and fails the load.
  auto sparse_loaded = load_sparse_sidecar(db, table, caches);
  // An absent sparse file is fine, but one that fails to load fails the whole restore, with its
  // path attached.
  if (!sparse_loaded.is_ok()) return with_file(sparse_table_bin_path(db, table), sparse_loaded.detail());
  auto& sparse_snapshot = *sparse_loaded;
  if (sparse_snapshot) corpus.restore_sparse(table, std::move(*sparse_snapshot));
  // Graphs are restored after BM25 and sparse weights.
  QM_RETURN_IF_ERROR(restore_graphs(db, table, corpus, partitions, caches, table_files_current));
  // Turboquant sidecars are loaded only when the table has them, and an empty result leaves the
  // corpus unchanged.
  QM_ASSIGN_OR_RETURN(bool has_turboquant, table_has_turboquant_sidecars(db, table));
  if (has_turboquant) {
    QM_ASSIGN_OR_RETURN(auto segments, load_turboquant_sidecars(db, table));
    if (!segments.empty()) corpus.restore_turboquant_segments(table, std::move(segments));
  }
  return util::Status::ok();
}

}  // namespace quelmar::persist
