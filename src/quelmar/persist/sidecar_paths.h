// Paths of a table's index sidecar files, all in its "indexes" directory. Table-wide files cover the
// in-memory corpus; per-segment files are named by the segment's stem and live and die with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelmar::persist {

// A file of that name in the table's "indexes" directory.
std::string index_file_path(std::string_view db, std::string_view table, std::string_view name);

// Table-wide files.
std::string bm25_table_bin_path(std::string_view db, std::string_view table);     // "bm25.bin"
std::string sparse_table_bin_path(std::string_view db, std::string_view table);   // "sparse.bin"
std::string table_vectors_bin_path(std::string_view db, std::string_view table);  // "vectors.bin"
std::string table_hnsw_bin_path(std::string_view db, std::string_view table);     // "hnsw.bin"
std::string table_diskann_bin_path(std::string_view db, std::string_view table);  // "diskann.bin"
std::string table_bm25_route_path(std::string_view db, std::string_view table);   // "bm25.route.bin"
// "table_indexes.owed": present while the table-wide files may lag behind the segments (see table_flush.h).
std::string table_indexes_owed_path(std::string_view db, std::string_view table);

// Per-segment files, from the segment's file name.
std::string segment_bm25_bin_path(std::string_view db, std::string_view table, std::string_view segment);
std::string segment_bm25_lex_path(std::string_view db, std::string_view table, std::string_view segment);
std::string segment_vectors_bin_path(std::string_view db, std::string_view table, std::string_view segment);
std::string segment_quant_bin_path(std::string_view db, std::string_view table, std::string_view segment);
std::string segment_turboquant_bin_path(std::string_view db, std::string_view table, std::string_view segment);

// "shard_{:02}.hnsw.bin" of an in-memory partition.
std::string segment_hnsw_shard_path(std::string_view db, std::string_view table, uint32_t shard);

}  // namespace quelmar::persist
