// Loading and saving the BM25 and learned-sparse sidecars of a table, and restoring a loaded table's
// in-memory indexes from its sidecar files (rebuilding and saving what is missing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/index/corpus_store.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/sparse_weighted.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

util::Result<sparse::Bm25Snapshot> load_bm25_snapshot_mmap(const std::string& path, storage::StorageCaches* caches);
// "bm25.bin"; absent when missing.
util::Result<std::optional<sparse::Bm25Snapshot>> load_bm25_sidecar(std::string_view db, std::string_view table,
                                                                    storage::StorageCaches* caches);
// The segment's "{}.bm25.bin"; absent when missing.
util::Result<std::optional<sparse::Bm25Snapshot>> load_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                                                            std::string_view segment,
                                                                            storage::StorageCaches* caches);
// The listed segments' BM25 sidecars, loaded in parallel on `ingest_thread_count()` threads (mapped
// directly, not through the cache) and merged; missing or damaged ones are skipped. Absent when none
// loads or the table has no manifest.
util::Result<std::optional<sparse::Bm25Snapshot>> load_merged_segment_bm25_sidecars(std::string_view db,
                                                                                    std::string_view table);

// "sparse.bin"; absent when missing.
util::Result<std::optional<sparse::SparseSnapshot>> load_sparse_sidecar(std::string_view db, std::string_view table,
                                                                       storage::StorageCaches* caches);
util::Status save_sparse_sidecar(std::string_view db, std::string_view table, const sparse::SparseSnapshot& snapshot);

// One entry per listed segment: the path of its "{}.bm25.bin" when that exists. Empty without manifest.
util::Result<std::vector<std::optional<std::string>>> list_segment_bm25_bins(std::string_view db,
                                                                             std::string_view table);
util::Result<bool> table_has_segment_bm25_sidecars(std::string_view db, std::string_view table);

// Restores the table's BM25, learned-sparse, graph and compressed-vector indexes in the corpus from the
// sidecar files, rebuilding (and saving) the graphs and table BM25 file that are missing. A listed
// segment whose BM25 sidecar is missing or damaged (an interrupted merge or flush) gets it rebuilt from
// its segment file, so the restored index covers every listed segment. Without `table_files_current`
// (adds were logged after the table-wide files were last written) the table-wide BM25, graph, DiskANN
// and vector files may lag behind the segments: they are not read, the indexes are rebuilt in memory and
// the caller writes the files.
util::Status restore_bm25_index(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                uint32_t partitions, storage::StorageCaches* caches,
                                bool table_files_current = true);

}  // namespace quelmar::persist
