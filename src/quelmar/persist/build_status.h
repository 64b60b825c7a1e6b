// Index build bookkeeping in the table's "indexes" directory, for bulk loads and sidecar rebuilds that
// can be interrupted and resumed.
//
// "build_status.json" (pretty JSON, keys in this order):
//   "state"              "building" | "ready" | "failed"
//   "phase"              "segment_bm25" | "merge_bm25" | "table_indexes" | "reload_texts"  (omitted when absent)
//   "segments_done"      u32
//   "segments_total"     u32
//   "message"            string  (omitted when absent: the error of a failed build)
//   "stopped"            true    (omitted when false: a "building" build that a stop request ended; it is
//                                 left to an explicit resume or the table's first search, not to the open)
//   "updated_unix_secs"  u64
// "build_manifest.json": {"segments": [{"segment": string, "sparse_done": bool, "parquet_mtime_secs": u64}]}
// with records in the order they were first added.
//
// Readers never fail: a missing or damaged status is no status (queries are allowed), a missing or
// damaged build manifest is empty (every segment is rebuilt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

// Stored as one byte; the numeric values are part of the format.
enum class IndexBuildState : uint8_t { Building = 0, Ready = 1, Failed = 2 };
enum class IndexBuildPhase : uint8_t { SegmentBm25 = 0, MergeBm25 = 1, TableIndexes = 2, ReloadTexts = 3 };

std::string_view index_build_state_name(IndexBuildState s);
std::string_view index_build_phase_name(IndexBuildPhase p);

struct IndexBuildStatus {
  IndexBuildState state = IndexBuildState::Building;
  std::optional<IndexBuildPhase> phase;
  uint32_t segments_done = 0;
  uint32_t segments_total = 0;
  std::optional<std::string> message;
  uint64_t updated_unix_secs = 0;
  bool stopped = false;
  bool operator==(const IndexBuildStatus&) const = default;
};

struct SegmentBuildRecord {
  std::string segment;
  bool sparse_done = false;
  uint64_t parquet_mtime_secs = 0;
  bool operator==(const SegmentBuildRecord&) const = default;
};

struct IndexBuildManifest {
  std::vector<SegmentBuildRecord> segments;

  // Replaces the record of the same segment, or appends.
  void upsert(SegmentBuildRecord record);
  const SegmentBuildRecord* find(std::string_view segment) const;
  bool operator==(const IndexBuildManifest&) const = default;
};

util::Json to_json(const IndexBuildStatus& s);
util::Result<IndexBuildStatus> index_build_status_from_json(const util::Json& j);
util::Json to_json(const IndexBuildManifest& m);
util::Result<IndexBuildManifest> index_build_manifest_from_json(const util::Json& j);

std::string build_status_path(std::string_view db, std::string_view table);
std::string build_manifest_path(std::string_view db, std::string_view table);

// Writes of the status are serialized within the process, so that the progress writes of parallel
// rebuild jobs never interleave; each write replaces the file whole.
util::Status write_index_build_status(std::string_view db, std::string_view table, const IndexBuildStatus& status);
std::optional<IndexBuildStatus> read_index_build_status(std::string_view db, std::string_view table);
util::Status clear_index_build_status(std::string_view db, std::string_view table);

util::Status mark_index_building(std::string_view db, std::string_view table, IndexBuildPhase phase, uint32_t done,
                                 uint32_t total);
util::Status mark_index_ready(std::string_view db, std::string_view table);
util::Status mark_index_failed(std::string_view db, std::string_view table, std::string message);
// The build stays owed ("building", its phase kept) with the stopped mark.
util::Status mark_index_stopped(std::string_view db, std::string_view table);

IndexBuildManifest read_build_manifest(std::string_view db, std::string_view table);
util::Status write_build_manifest(std::string_view db, std::string_view table, const IndexBuildManifest& manifest);

// The file's modification time in whole seconds since the epoch; 0 when it cannot be read.
uint64_t parquet_mtime_secs(const std::string& path);

// Whether the segment's BM25 sidecar is current: the QBM3 file (version 2) and its lexicon exist, and
// either the build manifest recorded the segment done at the file's current modification time or the
// QBM3 file is not older than the segment file.
bool segment_sparse_up_to_date(std::string_view db, std::string_view table, std::string_view segment_name,
                               const std::string& segment_path, const IndexBuildManifest& manifest);

}  // namespace quelmar::persist
