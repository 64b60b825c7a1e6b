// Tiered compaction: segments of one size tier are merged in groups into one segment of a higher tier,
// streaming the sources in ascending id order, dropping tombstoned rows and casting every batch to the
// table's current schema. The manifest save is the commit point; source files are deleted only after
// it, so every saved manifest lists only files that exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

// 0 = after a flush (only when the trigger holds), 1 = COMPACT TABLE, 2 = COMPACT TABLE ... FULL.
enum class CompactMode : uint8_t { Automatic = 0, Requested = 1, Full = 2 };

struct CompactPolicy {
  uint64_t max_segments = 8;
  uint64_t min_merge = 3;
  uint64_t small_bytes = 4194304;
  uint64_t tier0_bytes = 4194304;
  uint64_t tier1_bytes = 16777216;
  uint64_t tier2_bytes = 67108864;
  uint64_t tier3_bytes = UINT64_MAX;
  uint64_t tier_threshold = 4;
  uint64_t batch_size = 65536;

  // QUELMAR_COMPACT_* variables; unset or invalid keeps the default. A tier threshold or batch size of
  // 0 would make no merge group or no progress, so 0 also keeps the default.
  static CompactPolicy from_env();

  // The tier of a written segment by these bounds (not the fixed table of the manifest).
  uint8_t size_tier(uint64_t bytes) const;
};

struct MergeCandidate {
  std::vector<std::string> sources;
  uint8_t source_tier = 0;
  uint8_t target_tier = 0;
  double score = 0;
  bool operator==(const MergeCandidate&) const = default;
};

struct CompactReport {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<std::pair<std::string, uint8_t>> added_with_tiers;
  // Tombstoned ids whose rows the merges dropped; they left the tombstone file.
  std::vector<uint64_t> purged;
  uint64_t merges = 0;
  uint64_t segments_before = 0;
  uint64_t segments_after = 0;
};

bool should_compact_tiered(const TableManifestFile& manifest, const std::string& segments_dir,
                           const CompactPolicy& policy);

// Best first.
std::vector<MergeCandidate> pick_merge_candidates(const TableManifestFile& manifest, const std::string& segments_dir,
                                                  const CompactPolicy& policy, CompactMode mode);

util::Result<CompactReport> compact_table_segments(std::string_view db, std::string_view table,
                                                   const CompactPolicy& policy, CompactMode mode);

// File size, 0 when it cannot be read.
uint64_t segment_size(const std::string& segments_dir, std::string_view name);

}  // namespace quelmar::storage
