/*
 * Builds the paths of a table's index sidecar files. Table-wide files and HNSW shard files are
 * joined under `storage::indexes_dir(db, table)` through `index_file_path`. Per-segment files are
 * composed by `storage::segment_sidecar_path` from the segment name and a suffix constant.
 */
#include "quelmar/persist/sidecar_paths.h"

#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

// `name` is joined as given, so every table-wide path and the shard path move together if the
// directory layout here changes.
std::string index_file_path(std::string_view db, std::string_view table, std::string_view name) {
  return util::join_path(storage::indexes_dir(db, table), name);
}

std::string bm25_table_bin_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kBm25File);
}
std::string sparse_table_bin_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kSparseFile);
}
std::string table_vectors_bin_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kVectorsFile);
}
std::string table_hnsw_bin_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kHnswFile);
}
std::string table_diskann_bin_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kDiskannFile);
}
std::string table_bm25_route_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kBm25RouteFile);
}

std::string table_indexes_owed_path(std::string_view db, std::string_view table) {
  // The owed mark's name is a literal here, not a storage constant; `table_flush.cc` treats the
  // file's mere existence as the mark.
  return index_file_path(db, table, "table_indexes.owed");
}

// Per-segment paths do not go through `index_file_path`: the segment name and suffix are handed to
// `storage::segment_sidecar_path`, which decides where the file lives.
std::string segment_bm25_bin_path(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_path(db, table, segment, storage::kSegmentBm25Suffix);
}
std::string segment_bm25_lex_path(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_path(db, table, segment, storage::kSegmentLexiconSuffix);
}
std::string segment_vectors_bin_path(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_path(db, table, segment, storage::kSegmentVectorsSuffix);
}
std::string segment_quant_bin_path(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_path(db, table, segment, storage::kSegmentVectorsQSuffix);
}
std::string segment_turboquant_bin_path(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_path(db, table, segment, storage::kSegmentVectorsTqSuffix);
}

// Despite the `segment_` prefix, this takes a shard number, not a segment name, and resolves
// through `index_file_path` like the table-wide files.
std::string segment_hnsw_shard_path(std::string_view db, std::string_view table, uint32_t shard) {
  return index_file_path(db, table, storage::hnsw_shard_file_name(shard));
}

}  // namespace quelmar::persist
