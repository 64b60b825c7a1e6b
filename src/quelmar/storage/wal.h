// The write-ahead logs and checkpoint of a table, in its "wal" directory.
//
// "flush.jsonl" and "compaction.jsonl" are JSON Lines: each record is one compact JSON object followed by
// a line feed, appended with O_APPEND.
//   flush record:      {"segment": string, "since_id": u64, "doc_count": u64, "replaces": [u64]}
//                      ("replaces", only when not empty: ids of stored documents the segment's documents
//                      replace; they are tombstoned before the record is retired, so that an upsert is
//                      one durable step)
//   compaction record: {"removed": [string], "added": [string], "added_tiers": [u8]}  ("added_tiers"
//                      optional on reading)
// "checkpoint.json" is {"last_segment": string, "committed_unix_secs": u64}, pretty-printed; it is
// informational and never read back.
//
// A crash during an append can leave the last line incomplete (no line feed, not valid JSON). That line
// belongs to an append that never returned, so readers ignore it and the next append cuts it off before
// writing. A complete line (ending in a line feed) that is not a valid record is damage, not a crash
// artefact, and fails the read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::storage {

struct WalFlushRecord {
  std::string segment;
  uint64_t since_id = 0;
  uint64_t doc_count = 0;
  std::vector<uint64_t> replaces;
  bool operator==(const WalFlushRecord&) const = default;
};

struct WalCompactionRecord {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<uint8_t> added_tiers;
  bool operator==(const WalCompactionRecord&) const = default;
};

std::string flush_log_path(std::string_view db, std::string_view table);
std::string compaction_log_path(std::string_view db, std::string_view table);
std::string checkpoint_path(std::string_view db, std::string_view table);

// No-op for doc_count 0. With `sync` the line is on stable storage when this returns.
util::Status append_flush(std::string_view db, std::string_view table, std::string_view segment, uint64_t since_id,
                          uint64_t doc_count, bool sync, const std::vector<uint64_t>& replaces = {});
util::Result<std::vector<WalFlushRecord>> read_flushes(std::string_view db, std::string_view table);
util::Status truncate_flushes(std::string_view db, std::string_view table);
// Replaces the flush log by `keep` (staging file and rename): records that must never be replayed go.
util::Status rewrite_flushes(std::string_view db, std::string_view table, const std::vector<WalFlushRecord>& keep);
util::Status sync_flush_log(std::string_view db, std::string_view table);

// Always synced.
util::Status append_compaction(std::string_view db, std::string_view table, const std::vector<std::string>& removed,
                               const std::vector<std::string>& added, const std::vector<uint8_t>& added_tiers);
util::Result<std::vector<WalCompactionRecord>> read_compactions(std::string_view db, std::string_view table);
util::Status truncate_compactions(std::string_view db, std::string_view table);

// Writes the checkpoint and deletes the flush log when every logged flush is listed in
// `manifest_segments` and its file exists in `segments_dir`; false (log untouched) otherwise.
util::Result<bool> checkpoint_after_manifest(std::string_view db, std::string_view table,
                                             const std::vector<std::string>& manifest_segments,
                                             const std::string& segments_dir);

// Record parsing and serialization, exposed for the log readers' tests.
util::Result<WalFlushRecord> parse_flush_record(std::string_view line);
util::Result<WalCompactionRecord> parse_compaction_record(std::string_view line);
std::string flush_record_line(const WalFlushRecord& r);
std::string compaction_record_line(const WalCompactionRecord& r);

}  // namespace quelmar::storage
