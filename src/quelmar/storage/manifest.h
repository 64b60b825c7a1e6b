// The table manifest "manifest.json": the list of a table's segments with their records, its modes and
// settings, and its typed columns. The manifest is the commit point of flushes and merges: a segment
// file exists for readers only once a saved manifest lists it.
//
// Layout (pretty JSON, two-space indentation, all nine keys always written in this order):
//   "schema_version"    u32, required
//   "segments"          [string], required — file names in manifest order
//   "segment_workers"   u32 | null
//   "compression"       {"enabled": bool, "block_size": u32} | null
//   "index_mode"        "merged" | "segment_only"           (also {"segment_only": null} on reading)
//   "segment_id_ranges" [{"file", "min_id", "max_id"}]       (older form, kept in step with segment_meta)
//   "query_mode"        "segment_fanout" | "routed"         (also {"routed": null} on reading)
//   "segment_meta"      [{"file", "min_id", "max_id", "tier", "generation", "created_at", "byte_size",
//                         "row_count", "deleted_count"}]   (the first three required, the rest default 0)
//   "column_types"      [[name, type string]]               (type string as in "int", "vector:384")
//   "graph_build"       "exact" | "diversified"             (only when set; how the table's graphs are built)
//   "tokenizer"         "unicode" | a language ("english")  (only when not "ascii", the default; absent: "ascii")
//   "embedding_function" {"name": string, "dim": u32}      (only when set: the function that embeds the
//                                                            table's texts, by name; its code is never stored)
//   "tombstone_count"   u64                                 (only when not 0: ids in "tombstones.bin", so
//                                                            that a lost file is noticed instead of read as none)
//   "log_seq"           u64                                 (only when not 0: the last record of "wal/docs.log"
//                                                            whose documents the listed segments hold)
// Unknown keys are ignored on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

// Stored as one byte; the numeric values are part of the format.
enum class ManifestIndexMode : uint8_t { Merged = 0, SegmentOnly = 1 };
enum class QueryMode : uint8_t { SegmentFanout = 0, Routed = 1 };

std::string_view manifest_index_mode_name(ManifestIndexMode m);
std::string_view query_mode_name(QueryMode m);

struct SegmentIdRange {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;
  bool operator==(const SegmentIdRange&) const = default;
};

struct SegmentMeta {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;
  uint8_t tier = 0;
  uint32_t generation = 0;
  uint64_t created_at = 0;
  uint64_t byte_size = 0;
  uint64_t row_count = 0;
  uint64_t deleted_count = 0;

  // Fixed size tiers: below 4 MiB → 0, below 16 MiB → 1, below 64 MiB → 2, else 3.
  static uint8_t tier_for_bytes(uint64_t bytes);

  bool operator==(const SegmentMeta&) const = default;
};

// The embedding function a table was created with: its name and the dimension of its vectors.
struct EmbeddingFunctionSetting {
  std::string name;
  uint32_t dim = 0;
  bool operator==(const EmbeddingFunctionSetting&) const = default;
};

struct TableManifestFile {
  uint32_t schema_version = 1;
  std::vector<std::string> segments;
  std::optional<uint32_t> segment_workers;
  std::optional<core::CompressionConfig> compression;
  ManifestIndexMode index_mode = ManifestIndexMode::Merged;
  std::vector<SegmentIdRange> segment_id_ranges;
  QueryMode query_mode = QueryMode::SegmentFanout;
  std::vector<SegmentMeta> segment_meta;
  core::TypedColumns column_types;
  // The graph build chosen for the table; absent means the process default (QUELMAR_GRAPH_BUILD).
  std::optional<std::string> graph_build;
  sparse::TokenizerKind tokenizer = sparse::TokenizerKind::kAscii;
  uint64_t tombstone_count = 0;
  uint64_t log_seq = 0;
  std::optional<EmbeddingFunctionSetting> embedding_function;

  static std::string path_for_table(std::string_view db, std::string_view table);
  static std::string segments_dir(std::string_view db, std::string_view table);

  // Reads and parses the file; an older manifest (segments without records) is migrated in memory with
  // the sizes of the files in the "segments" directory beside it.
  static util::Result<TableManifestFile> load(const std::string& path);
  // Parsing alone, without migration.
  static util::Result<TableManifestFile> from_json_text(std::string_view text);

  // Writes through "manifest.json.tmp" and a rename (file and directory fsynced): readers see the old or
  // the new manifest. Applies the schema-version rules to the written copy only.
  util::Status save(const std::string& path) const;
  // The exact bytes `save` writes.
  std::string to_json_text() const;

  void push_segment(const std::string& file);
  void push_segment_meta(const SegmentMeta& meta);
  void remove_segment(std::string_view file);
  void record_segment_id_range(const std::string& file, uint64_t min_id, uint64_t max_id);
  void set_column_types(core::TypedColumns list);
  uint32_t next_generation() const;
  std::vector<std::string> segments_for_ids(const std::vector<uint64_t>& ids) const;

  // Fills segment_meta from segments (older manifests); sizes are read from `segments_dir`.
  void migrate_segment_meta(const std::string& segments_dir);

  bool operator==(const TableManifestFile&) const = default;
};

// The name of a new segment: one more than the largest "seg_{n}.parquet" among `names` (names of any
// other form are ignored), or seg_00001.parquet.
std::string next_segment_name(const std::vector<std::string>& names);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
uint64_t unix_now_secs();

// The segment registry of a database without a directory: ids 0..3, next id 4.
struct SegmentManager {
  std::vector<uint32_t> segments{0, 1, 2, 3};
  uint32_t next_id = 4;

  static SegmentManager create() { return SegmentManager{}; }
  size_t segment_count() const { return segments.size(); }
};

}  // namespace quelmar::storage
