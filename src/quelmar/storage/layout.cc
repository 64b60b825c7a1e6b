/*
 * Builds a table's directory, file and per-segment sidecar paths by joining the names declared in
 * layout.h under the table directory.
 */
#include "quelmar/storage/layout.h"

#include <cstdio>

#include "quelmar/util/files.h"

namespace quelmar::storage {
namespace {

std::string padded(uint32_t number, int width) {
  char buf[16];
  // "%0*u" pads with zeros to `width`; longer numbers print in full. For example, padded(7, 5) is
  // "00007" and padded(123456, 5) is "123456". Sixteen bytes hold any u32.
  std::snprintf(buf, sizeof buf, "%0*u", width, number);
  return buf;
}

}  // namespace

std::string table_dir(std::string_view db, std::string_view table) { return util::join_path(db, table); }

std::string indexes_dir(std::string_view db, std::string_view table) {
  return util::join_path(table_dir(db, table), kIndexesDir);
}

std::string wal_dir(std::string_view db, std::string_view table) {
  return util::join_path(table_dir(db, table), kWalDir);
}

std::string segment_stem(std::string_view segment_name) {
  constexpr std::string_view kSuffix = ".parquet";
  // Strips the suffix only when it is exactly at the end: "seg_00001.parquet" becomes "seg_00001",
  // while "seg.txt" is returned unchanged.
  if (segment_name.size() >= kSuffix.size() &&
      segment_name.substr(segment_name.size() - kSuffix.size()) == kSuffix) {
    segment_name.remove_suffix(kSuffix.size());
  }
  return std::string(segment_name);
}

std::string segment_file_name(uint32_t number) { return "seg_" + padded(number, 5) + ".parquet"; }

std::string hnsw_shard_file_name(uint32_t shard) { return "shard_" + padded(shard, 2) + ".hnsw.bin"; }

std::string segment_sidecar_path(std::string_view db, std::string_view table, std::string_view segment_name,
                                 std::string_view suffix) {
  return util::join_path(indexes_dir(db, table), segment_stem(segment_name) + std::string(suffix));
}

std::vector<std::string> segment_sidecar_paths(std::string_view db, std::string_view table,
                                               std::string_view segment_name) {
  std::vector<std::string> out;
  // The returned paths follow this order of the five suffixes.
  for (const std::string_view suffix : {kSegmentBm25Suffix, kSegmentLexiconSuffix, kSegmentVectorsSuffix,
                                        kSegmentVectorsQSuffix, kSegmentVectorsTqSuffix}) {
    out.push_back(segment_sidecar_path(db, table, segment_name, suffix));
  }
  return out;
}

}  // namespace quelmar::storage
