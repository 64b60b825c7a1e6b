/*
 * Writes a table's table-wide index files from the in-memory corpus, loads its table-wide and
 * per-segment sidecars, and reports which of them exist on disk. save_table_indexes runs the steps
 * in a fixed order: graph build, BM25, sparse, vectors, then for tables with vectors the partition
 * graphs, the HNSW graph and DiskANN. The mapped loaders pass the caller's caches to both
 * load_rebuildable and the mmap. The scalar-quantized and TurboQuant loaders read files whole with
 * no cache. When load_rebuildable yields nothing for a file that exists, those two loaders rewrite
 * that segment's dense sidecars from its rows and decode the file again.
 */
#include "quelmar/persist/table_indexes.h"

#include <algorithm>
#include <unordered_set>

#include "quelmar/dense/diskann.h"
#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"

namespace quelmar::persist {

namespace {

// Whether any listed segment has the sidecar `path_of` names; false without a manifest.
template <typename PathOf>
util::Result<bool> any_segment_has(std::string_view db, std::string_view table, PathOf path_of) {
  // A manifest load error is returned as an error, while a table with no manifest answers false;
  // only segments the manifest lists are checked, so unlisted segment files are never counted.
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return false;
  for (const auto& name : manifest->segments)
    if (util::path_exists(path_of(db, table, name))) return true;
  return false;
}

// A segment's scalar-quantized and TurboQuant files written again from its rows (those present stay).
util::Status rewrite_segment_dense_sidecars(std::string_view db, std::string_view table, std::string_view segment) {
  // The rows come from the segment file itself, so the rewrite depends only on the segment and not
  // on the in-memory corpus; overwrite=false leaves sidecar files that already exist as they are.
  const std::string path = segment_path(db, table, segment);
  QM_ASSIGN_OR_RETURN(std::vector<storage::ColumnarDoc> docs, storage::read_segment(path));
  return write_segment_dense_sidecars(db, table, segment, docs, DenseSidecarWrite{.overwrite = false});
}

}  // namespace

util::Status save_table_indexes(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                uint32_t partitions) {
  // The graph build is applied to the corpus before any snapshot is taken, so every file written
  // below reflects it.
  apply_table_graph_build(db, table, corpus);
  if (auto bm25 = corpus.bm25_snapshot(table)) {
    QM_RETURN_IF_ERROR(sparse::write_qbm3_file(bm25_table_bin_path(db, table), *bm25));
  }
  // The sparse index is rebuilt only when the corpus holds none; the snapshot is asked for again
  // because the rebuild may still leave none, and then no sparse file is written.
  if (!corpus.sparse_snapshot(table)) corpus.rebuild_sparse(table);
  if (auto sparse_snapshot = corpus.sparse_snapshot(table)) {
    QM_RETURN_IF_ERROR(save_sparse_sidecar(db, table, *sparse_snapshot));
  }

  // This step runs for every table, while the vector check below only decides whether the graph
  // files are written.
  QM_RETURN_IF_ERROR(save_table_vectors(db, table, corpus));
  const index::TableCorpus* t = corpus.table(table);

  if (t != nullptr && t->has_vectors()) {
    QM_RETURN_IF_ERROR(replace_segment_hnsw_shards(db, table, corpus, partitions));
    if (auto graph = corpus.hnsw_snapshot(table)) QM_RETURN_IF_ERROR(save_table_hnsw_sidecar(db, table, *graph));
    // DiskANN is rebuilt on every save; the interrupt check comes after the rebuild, so a stopped
    // save leaves the shard and HNSW files written above but writes no DiskANN file.
    corpus.rebuild_diskann(table);
    if (util::interrupt_requested()) return util::interrupted_error();
    if (auto graph = corpus.diskann_snapshot(table)) QM_RETURN_IF_ERROR(save_table_diskann_sidecar(db, table, *graph));
  }
  return util::Status::ok();
}

util::Status save_table_vectors(std::string_view db, std::string_view table, const index::CorpusStore& corpus) {
  const index::TableCorpus* t = corpus.table(table);
  std::vector<dense::IdVector> pairs;
  if (t != nullptr) {
    for (const auto& [id, doc] : t->docs())
      if (doc.embedding) pairs.emplace_back(id, *doc.embedding);
  }
  if (pairs.empty()) return util::Status::ok();
  // The dimension comes from the first embedding found. A snapshot that cannot be built is not
  // reported: nothing is written and ok is returned.
  auto snapshot = dense::VectorSnapshot::from_pairs(static_cast<uint32_t>(pairs.front().second.size()), pairs);
  if (!snapshot.is_ok()) return util::Status::ok();
  return dense::vector_snapshot::write_snapshot_file(table_vectors_bin_path(db, table), *snapshot);
}

util::Status save_table_hnsw_sidecar(std::string_view db, std::string_view table, const dense::HnswIndex& graph) {
  return dense::hnsw::write_index_file(table_hnsw_bin_path(db, table), graph);
}

util::Status save_table_diskann_sidecar(std::string_view db, std::string_view table, const dense::HnswIndex& graph) {
  return dense::diskann::write_index_file(table_diskann_bin_path(db, table), graph);
}

util::Status save_segment_hnsw_shards(std::string_view db, std::string_view table,
                                      const std::vector<std::pair<uint32_t, dense::HnswIndex>>& shards) {
  for (const auto& [shard, graph] : shards)
    QM_RETURN_IF_ERROR(dense::hnsw::write_index_file(segment_hnsw_shard_path(db, table, shard), graph));
  return util::Status::ok();
}

util::Status replace_segment_hnsw_shards(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                         uint32_t partitions) {
  // Rebuilds before writing; an interrupt during the rebuild returns before any shard file is
  // touched.
  corpus.rebuild_segment_hnsw(table, partitions);
  // A stopped build has no graphs to write, and the files of the last whole one stay.
  if (util::interrupt_requested()) return util::interrupted_error();
  const auto graphs = corpus.segment_hnsw_snapshot(table);
  QM_RETURN_IF_ERROR(save_segment_hnsw_shards(db, table, graphs));
  // Only shard numbers 0..partitions-1 are checked, e.g. with partitions 4 and graphs kept for
  // shards 0 and 2, the files of shards 1 and 3 are removed; files numbered 4 and up are left
  // alone.
  for (uint32_t shard = 0; shard < partitions; ++shard) {
    const bool kept = std::any_of(graphs.begin(), graphs.end(), [&](const auto& g) { return g.first == shard; });
    if (!kept) QM_RETURN_IF_ERROR(util::remove_file(segment_hnsw_shard_path(db, table, shard)));
  }
  return util::Status::ok();
}

bool segment_graphs_match(const index::TableCorpus& table, const std::map<uint32_t, dense::HnswIndex>& graphs,
                          uint32_t partitions) {
  std::map<uint32_t, std::vector<uint64_t>> expected;
  // Without a table dimension nothing is expected, and any restored graph then makes the answer
  // false.
  const auto dim = table.vector_dim();
  for (const auto& [id, doc] : table.docs()) {
    // Each id falls in shard id % partitions, e.g. with partitions 3, id 7 goes to shard 1;
    // embeddings whose size differs from the table dimension are not expected in any graph.
    if (doc.embedding && dim && doc.embedding->size() == *dim) expected[static_cast<uint32_t>(id % partitions)].push_back(id);
  }
  for (uint32_t s = 0; s < partitions; ++s) {
    auto want = expected.find(s);
    // A shard with fewer than kMinSegmentGraphVectors matching ids must have no graph at all; a
    // graph that exists there counts as a mismatch.
    const bool needs_graph = want != expected.end() && want->second.size() >= index::kMinSegmentGraphVectors;
    auto graph = graphs.find(s);
    if (!needs_graph) {
      if (graph != graphs.end()) return false;
      continue;
    }
    if (graph == graphs.end()) return false;
    std::vector<uint64_t> have = graph->second.ids();
    std::sort(have.begin(), have.end());
    // The comparison is exact, so a graph missing one id or holding an extra one (e.g. a deleted
    // document) fails.
    if (have != want->second) return false;  // docs() iterates in id order: `want` is sorted
  }
  // A graph numbered at or beyond partitions comes from a save with more segments and also fails
  // the match.
  for (const auto& [s, graph] : graphs)
    if (s >= partitions) return false;
  return true;
}

util::Result<dense::VectorSnapshot> load_vector_snapshot_mmap(const std::string& path, storage::StorageCaches* caches) {
  // The decoder reads the mapped bytes of the file.
  QM_ASSIGN_OR_RETURN(storage::SharedMapping mapping, storage::get_or_mmap(path, caches));
  return dense::vector_snapshot::decode_snapshot(mapping->bytes());
}

util::Result<dense::HnswIndex> load_hnsw_index_mmap(const std::string& path, storage::StorageCaches* caches) {
  QM_ASSIGN_OR_RETURN(storage::SharedMapping mapping, storage::get_or_mmap(path, caches));
  return dense::hnsw::decode_index(mapping->bytes());
}

util::Result<std::optional<dense::VectorSnapshot>> load_table_vector_sidecar(std::string_view db, std::string_view table,
                                                                             storage::StorageCaches* caches) {
  // The same caches go both to load_rebuildable and to the mapping inside the lambda.
  return load_rebuildable<dense::VectorSnapshot>(table_vectors_bin_path(db, table), caches, [&](const std::string& p) {
    return load_vector_snapshot_mmap(p, caches);
  });
}

util::Result<std::optional<dense::HnswIndex>> load_table_hnsw_sidecar(std::string_view db, std::string_view table,
                                                                     storage::StorageCaches* caches) {
  return load_rebuildable<dense::HnswIndex>(table_hnsw_bin_path(db, table), caches, [&](const std::string& p) {
    return load_hnsw_index_mmap(p, caches);
  });
}

util::Result<std::optional<dense::HnswIndex>> load_table_diskann_sidecar(std::string_view db, std::string_view table,
                                                                        storage::StorageCaches* caches) {
  return load_rebuildable<dense::HnswIndex>(
      table_diskann_bin_path(db, table), caches, [&](const std::string& p) -> util::Result<dense::HnswIndex> {
        QM_ASSIGN_OR_RETURN(storage::SharedMapping mapping, storage::get_or_mmap(p, caches));
        return dense::diskann::decode_index(mapping->bytes());
      });
}

util::Result<std::optional<dense::VectorSnapshot>> load_segment_vector_sidecar(std::string_view db,
                                                                               std::string_view table,
                                                                               std::string_view segment,
                                                                               storage::StorageCaches* caches) {
  return load_rebuildable<dense::VectorSnapshot>(segment_vectors_bin_path(db, table, segment), caches,
                                                 [&](const std::string& p) {
    return load_vector_snapshot_mmap(p, caches);
  });
}

util::Result<std::map<uint32_t, dense::HnswIndex>> load_segment_hnsw_shards(std::string_view db,
                                                                            std::string_view table,
                                                                            uint32_t partitions,
                                                                            storage::StorageCaches* caches) {
  // Shards whose file is absent are left out of the map, so the result may have gaps, e.g. shards
  // 0 and 2 present for partitions 3.
  std::map<uint32_t, dense::HnswIndex> shards;
  for (uint32_t shard = 0; shard < partitions; ++shard) {
    const std::string path = segment_hnsw_shard_path(db, table, shard);
    QM_ASSIGN_OR_RETURN(auto graph, load_rebuildable<dense::HnswIndex>(path, caches, [&](const std::string& p) {
                          return load_hnsw_index_mmap(p, caches);
                        }));
    if (graph) shards.emplace(shard, std::move(*graph));
  }
  return shards;
}

util::Result<std::vector<dense::TurboQuantSnapshot>> load_turboquant_sidecars(std::string_view db,
                                                                              std::string_view table) {
  std::vector<dense::TurboQuantSnapshot> out;
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return out;
  for (const auto& name : manifest->segments) {
    const std::string path = segment_turboquant_bin_path(db, table, name);
    // Reads the file whole into memory; load_rebuildable is given no caches for these files.
    const auto decode = [](const std::string& p) -> util::Result<dense::TurboQuantSnapshot> {
      QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(p));
      return dense::turboquant::decode_snapshot(bytes);
    };
    // A listed segment without a TurboQuant file adds no snapshot, so the output can be shorter
    // than the segment list.
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(auto snap, load_rebuildable<dense::TurboQuantSnapshot>(path, nullptr, decode));
    // An existing file that yielded nothing is rewritten from the segment's rows and then decoded
    // directly, so a failure on this second decode is returned as an error; if the rewrite leaves
    // no file, the segment is skipped.
    if (!snap) {
      QM_RETURN_IF_ERROR(rewrite_segment_dense_sidecars(db, table, name));
      if (!util::path_exists(path)) continue;
      QM_ASSIGN_OR_RETURN(snap, decode(path));
    }
    out.push_back(std::move(*snap));
  }
  return out;
}

util::Result<std::unordered_map<uint64_t, std::vector<float>>> load_vectors_for_ids(std::string_view db,
                                                                                   std::string_view table,
                                                                                   const std::vector<uint64_t>& ids) {
  std::unordered_map<uint64_t, std::vector<float>> out;
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // The manifest is loaded first, so even a request for no ids returns a manifest load error.
  if (!manifest || ids.empty()) return out;
  const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  for (const auto& name : manifest->segments) {
    const std::string path = segment_quant_bin_path(db, table, name);
    const auto decode = [](const std::string& p) -> util::Result<dense::QuantVectorSnapshot> {
      QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(p));
      return dense::quant::decode_snapshot(bytes);
    };
    // A segment without a scalar-quantized file contributes no vectors, so requested ids stored
    // only there are missing from the result.
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(auto loaded, load_rebuildable<dense::QuantVectorSnapshot>(path, nullptr, decode));
    if (!loaded) {
      QM_RETURN_IF_ERROR(rewrite_segment_dense_sidecars(db, table, name));
      if (!util::path_exists(path)) continue;
      QM_ASSIGN_OR_RETURN(loaded, decode(path));
    }
    dense::QuantVectorSnapshot& snap = *loaded;
    // Only requested ids are decompressed; an id found in several segments takes its value from
    // the last segment in manifest order, because insert_or_assign replaces the earlier entry.
    for (size_t i = 0; i < snap.ids.size(); ++i) {
      if (wanted.count(snap.ids[i]) == 0) continue;
      QM_ASSIGN_OR_RETURN(std::vector<float> v, snap.decompress_vector(i));
      out.insert_or_assign(snap.ids[i], std::move(v));
    }
  }
  return out;
}

util::Result<bool> table_has_segment_vector_sidecars(std::string_view db, std::string_view table) {
  return any_segment_has(db, table, segment_vectors_bin_path);
}

util::Result<bool> table_has_quant_sidecars(std::string_view db, std::string_view table) {
  return any_segment_has(db, table, segment_quant_bin_path);
}

util::Result<bool> table_has_turboquant_sidecars(std::string_view db, std::string_view table) {
  return any_segment_has(db, table, segment_turboquant_bin_path);
}

util::Result<bool> table_has_segment_bm25_sidecars(std::string_view db, std::string_view table) {
  return any_segment_has(db, table, segment_bm25_bin_path);
}

bool table_has_segment_hnsw_sidecars(std::string_view db, std::string_view table) {
  // A directory listing that fails, for example because the directory does not exist, answers
  // false instead of an error.
  auto names = util::list_dir(storage::indexes_dir(db, table));
  if (!names.is_ok()) return false;
  for (const auto& n : *names) {
    // Any file with this prefix and suffix counts, even one whose shard number lies beyond the
    // current partitions.
    if (n.starts_with("shard_") && n.ends_with(".hnsw.bin")) return true;
  }
  return false;
}

bool table_has_diskann_sidecar(std::string_view db, std::string_view table) {
  return util::path_exists(table_diskann_bin_path(db, table));
}

util::Result<std::vector<std::string>> table_index_sidecars(std::string_view db, std::string_view table) {
  std::vector<std::string> names;
  // The table-wide names come first in this fixed order, and the segment names follow, so the
  // result's order does not depend on the directory.
  const std::pair<const char*, std::string> table_files[] = {
      {"bm25", bm25_table_bin_path(db, table)},       {"sparse", sparse_table_bin_path(db, table)},
      {"vectors", table_vectors_bin_path(db, table)}, {"hnsw", table_hnsw_bin_path(db, table)},
      {"diskann", table_diskann_bin_path(db, table)},
  };
  for (const auto& [name, path] : table_files)
    if (util::path_exists(path)) names.push_back(name);
  // A manifest load error here stops the listing and discards the names gathered so far; the
  // segment HNSW check below cannot fail.
  QM_ASSIGN_OR_RETURN(bool segment_bm25, table_has_segment_bm25_sidecars(db, table));
  if (segment_bm25) names.push_back("segment_bm25");
  QM_ASSIGN_OR_RETURN(bool segment_vectors, table_has_segment_vector_sidecars(db, table));
  if (segment_vectors) names.push_back("segment_vectors");
  if (table_has_segment_hnsw_sidecars(db, table)) names.push_back("segment_hnsw");
  return names;
}

}  // namespace quelmar::persist
