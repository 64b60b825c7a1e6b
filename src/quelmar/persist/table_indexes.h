// Table-wide index files (written whole from the in-memory corpus) and the loaders and questions over
// all of a table's index sidecars. Files are memory-mapped through the index-file cache when caches are
// given; scalar-quantized and TurboQuant files are read whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/turboquant.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// "bm25.bin", "sparse.bin" (rebuilding the sparse index first when the corpus has none), "vectors.bin",
// and for tables with vectors the partition graphs, "hnsw.bin" and "diskann.bin". The first failing
// write is returned; files written before it stay.
util::Status save_table_indexes(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                uint32_t partitions);

// "vectors.bin" of every embedding in memory (nothing when there is none).
util::Status save_table_vectors(std::string_view db, std::string_view table, const index::CorpusStore& corpus);
util::Status save_table_hnsw_sidecar(std::string_view db, std::string_view table, const dense::HnswIndex& graph);
util::Status save_table_diskann_sidecar(std::string_view db, std::string_view table, const dense::HnswIndex& graph);
// Rebuilds the corpus's segment graphs over `partitions` in-memory segments and writes them, removing
// the files of segments that keep no graph so that no stale graph is restored later.
util::Status replace_segment_hnsw_shards(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                         uint32_t partitions);

// Whether restored segment graphs are exactly the graphs of the table's documents: one per in-memory
// segment with at least the minimum number of vectors, each over that segment's ids. Graphs saved when
// the segment count was different (or before the last add) fail this and must be rebuilt.
bool segment_graphs_match(const index::TableCorpus& table, const std::map<uint32_t, dense::HnswIndex>& graphs,
                          uint32_t partitions);

util::Status save_segment_hnsw_shards(std::string_view db, std::string_view table,
                                      const std::vector<std::pair<uint32_t, dense::HnswIndex>>& shards);

util::Result<dense::VectorSnapshot> load_vector_snapshot_mmap(const std::string& path, storage::StorageCaches* caches);
util::Result<dense::HnswIndex> load_hnsw_index_mmap(const std::string& path, storage::StorageCaches* caches);

// Absent when the file does not exist; a file that does not decode is an error.
util::Result<std::optional<dense::VectorSnapshot>> load_table_vector_sidecar(std::string_view db, std::string_view table,
                                                                             storage::StorageCaches* caches);
util::Result<std::optional<dense::HnswIndex>> load_table_hnsw_sidecar(std::string_view db, std::string_view table,
                                                                     storage::StorageCaches* caches);
util::Result<std::optional<dense::HnswIndex>> load_table_diskann_sidecar(std::string_view db, std::string_view table,
                                                                        storage::StorageCaches* caches);
util::Result<std::optional<dense::VectorSnapshot>> load_segment_vector_sidecar(std::string_view db,
                                                                               std::string_view table,
                                                                               std::string_view segment,
                                                                               storage::StorageCaches* caches);
// Shard number → graph for every shard 0..partitions-1 whose file exists.
util::Result<std::map<uint32_t, dense::HnswIndex>> load_segment_hnsw_shards(std::string_view db,
                                                                            std::string_view table,
                                                                            uint32_t partitions,
                                                                            storage::StorageCaches* caches);

// One snapshot per listed segment whose "{}.vectors.tq.bin" exists, in manifest order (files read whole).
util::Result<std::vector<dense::TurboQuantSnapshot>> load_turboquant_sidecars(std::string_view db,
                                                                              std::string_view table);

// Id → vector for the requested ids found in the listed segments' scalar-quantized files (decompressed).
util::Result<std::unordered_map<uint64_t, std::vector<float>>> load_vectors_for_ids(std::string_view db,
                                                                                   std::string_view table,
                                                                                   const std::vector<uint64_t>& ids);

// True when a listed segment has the file; false without a manifest (a manifest load error is returned).
util::Result<bool> table_has_segment_vector_sidecars(std::string_view db, std::string_view table);
util::Result<bool> table_has_quant_sidecars(std::string_view db, std::string_view table);
util::Result<bool> table_has_turboquant_sidecars(std::string_view db, std::string_view table);
// A "shard_*.hnsw.bin" file in the indexes directory.
bool table_has_segment_hnsw_sidecars(std::string_view db, std::string_view table);
bool table_has_diskann_sidecar(std::string_view db, std::string_view table);

// "bm25", "sparse", "vectors", "hnsw", "diskann", "segment_bm25", "segment_vectors", "segment_hnsw",
// each when its files exist.
util::Result<std::vector<std::string>> table_index_sidecars(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
