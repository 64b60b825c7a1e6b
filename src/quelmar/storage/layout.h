// Names of the directories and files of a database directory. A database is one directory; each table
// is a subdirectory named by the table name verbatim, holding the manifest, "segments", "indexes" and
// "wal". Every path of the storage and persistence layers is built from these names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::storage {

inline constexpr std::string_view kCatalogFile = "catalog.json";
inline constexpr std::string_view kViewsDir = "_views";
inline constexpr std::string_view kViewDataFile = "data.json";

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kManifestStagingExt = "json.tmp";
inline constexpr std::string_view kSegmentsDir = "segments";
inline constexpr std::string_view kIndexesDir = "indexes";
inline constexpr std::string_view kWalDir = "wal";
inline constexpr std::string_view kSearchLogFile = "_search_log.ndjson";

inline constexpr std::string_view kFlushLogFile = "flush.jsonl";
inline constexpr std::string_view kCompactionLogFile = "compaction.jsonl";
inline constexpr std::string_view kCheckpointFile = "checkpoint.json";
inline constexpr std::string_view kDocLogFile = "docs.log";

inline constexpr std::string_view kBm25File = "bm25.bin";
inline constexpr std::string_view kBm25RouteFile = "bm25.route.bin";
inline constexpr std::string_view kSparseFile = "sparse.bin";
inline constexpr std::string_view kVectorsFile = "vectors.bin";
inline constexpr std::string_view kHnswFile = "hnsw.bin";
inline constexpr std::string_view kDiskannFile = "diskann.bin";
inline constexpr std::string_view kTombstonesFile = "tombstones.bin";
inline constexpr std::string_view kTombstonesStagingExt = "bin.tmp";
inline constexpr std::string_view kBuildStatusFile = "build_status.json";
inline constexpr std::string_view kBuildManifestFile = "build_manifest.json";

// Suffixes after a segment's stem for its per-segment sidecars in "indexes".
inline constexpr std::string_view kSegmentBm25Suffix = ".bm25.bin";
inline constexpr std::string_view kSegmentLexiconSuffix = ".bm25.lex.bin";
inline constexpr std::string_view kSegmentVectorsSuffix = ".vectors.bin";
inline constexpr std::string_view kSegmentVectorsQSuffix = ".vectors.q.bin";
inline constexpr std::string_view kSegmentVectorsTqSuffix = ".vectors.tq.bin";

std::string table_dir(std::string_view db, std::string_view table);
std::string indexes_dir(std::string_view db, std::string_view table);
std::string wal_dir(std::string_view db, std::string_view table);

// A segment file name without ".parquet"; a name without that suffix is its own stem.
std::string segment_stem(std::string_view segment_name);

// "seg_00001.parquet": five digits at least, wider numbers simply grow.
std::string segment_file_name(uint32_t number);
// "shard_03.hnsw.bin": two digits at least.
std::string hnsw_shard_file_name(uint32_t shard);

// "{stem}{suffix}" in the table's "indexes" directory, e.g. the segment's ".bm25.bin".
std::string segment_sidecar_path(std::string_view db, std::string_view table, std::string_view segment_name,
                                 std::string_view suffix);
// Every per-segment sidecar path of the segment (BM25, lexicon, vectors, scalar-quantized, TurboQuant).
std::vector<std::string> segment_sidecar_paths(std::string_view db, std::string_view table,
                                               std::string_view segment_name);

}  // namespace quelmar::storage
