// The documents log "wal/docs.log" of a table: every commit of an ordinary add is one record appended
// here and made durable (one fsync, shared by the commits that arrive together); the documents live in
// memory until a checkpoint writes them into a segment and the manifest's "log_seq" says which records
// that segment covers. Records at or below it are never replayed, so the log can be cut off after the
// manifest that covers it is durable.
//
// Layout (little-endian):
//   file    = header record*
//   header  = "QMDLOG" u8 version (1) u8 0
//   record  = u32 payload_len  u32 crc32c(payload)  payload
//   payload = u64 seq  u64 first_id
//             u32 doc_count  doc*              (document i has id first_id + i)
//             u32 replaced_count  u64*         (ids of stored documents the documents replace)
//             u32 deleted_count  u64*          (ids deleted by the commit)
//   doc     = str text
//             u32 meta_count  (str key  str value)*
//             u32 dim_plus_one  f32*dim        (0: no embedding)
//             u32 sparse_count  (str term  f32 weight)*
//   str     = u32 len  bytes
// Sequence numbers grow by one per record across the life of the table (they continue after the
// manifest's "log_seq" when the log was cut off), so that a reader can follow the log from a number.
//
// A crash during an append leaves at most the last record short or with a wrong checksum: that record
// was never acknowledged, so readers ignore it and the next append cuts it off. A record that fails its
// checksum or does not decode while a whole record follows it is damage (kCorruption, naming the file).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

struct DocLogRecord {
  uint64_t seq = 0;
  uint64_t first_id = 0;
  std::vector<core::IngestDoc> docs;
  std::vector<uint64_t> replaced;
  std::vector<uint64_t> deleted;
  bool operator==(const DocLogRecord&) const = default;
};

std::string doc_log_path(std::string_view db, std::string_view table);

// The file's first bytes.
std::string doc_log_header();
// One framed record (length, checksum, payload).
std::string encode_doc_log_record(const DocLogRecord& record);
std::string encode_doc_log_record(uint64_t seq, uint64_t first_id, std::span<const core::IngestDoc> docs,
                                  std::span<const uint64_t> replaced, std::span<const uint64_t> deleted);

struct DocLogContents {
  std::vector<DocLogRecord> records;
  // Bytes of the header and the whole records; what follows is a torn tail.
  uint64_t valid_bytes = 0;
  bool torn_tail = false;
};

// Decodes a whole log file's bytes; `path` names the file in errors. Empty bytes are an empty log.
util::Result<DocLogContents> decode_doc_log(std::string_view bytes, const std::string& path);
// Reads and decodes the table's log; a missing file is an empty log.
util::Result<DocLogContents> read_doc_log(std::string_view db, std::string_view table);

// Cuts the table's log back to its header (a missing log stays missing): every record in it is covered
// by a durable manifest.
util::Status cut_doc_log(std::string_view db, std::string_view table);

// The open log of one table, for appending. Appends are made by one writer at a time (the engine's
// turn); sync_through may be called from any thread, and concurrent callers share one fdatasync: the
// first becomes the leader and syncs everything appended so far, the others wait for it.
class DocLog {
 public:
  // Opens (creating the file and its "wal" directory when missing) and cuts off a torn tail at
  // `valid_bytes` (from read_doc_log).
  static util::Result<std::unique_ptr<DocLog>> open(std::string_view db, std::string_view table,
                                                    uint64_t valid_bytes);
  ~DocLog();
  DocLog(const DocLog&) = delete;
  DocLog& operator=(const DocLog&) = delete;

  // Writes one record (not synced). `seq` is the record's sequence number; the log remembers it as
  // the latest appended.
  util::Status append(uint64_t seq, std::string_view framed);
  // Returns once every record up to `seq` is on stable storage (or an error of the sync, which stays:
  // a log whose sync failed takes no more appends).
  util::Status sync_through(uint64_t seq);
  // Cuts the log back to its header once a durable manifest covers every record in it.
  util::Status reset();

  uint64_t appended_seq() const;
  uint64_t synced_seq() const;
  // fdatasync calls made, for tests and benchmarks.
  uint64_t sync_count() const;
  const std::string& path() const { return path_; }

 private:
  DocLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable synced_cv_;
  uint64_t appended_ = 0;
  uint64_t synced_ = 0;
  bool syncing_ = false;
  uint64_t syncs_ = 0;
  std::optional<util::Error> failed_;
};

}  // namespace quelmar::storage
