/*
 * Appends, reads and retires a table's flush and compaction JSON Lines logs, and writes its
 * checkpoint. Each append goes through append_line, which creates the wal directory, repairs a
 * torn last line using the record's own parser, then appends. Reads go through read_log with the
 * same parser, which tolerates only an unterminated bad last line. checkpoint_after_manifest
 * writes the checkpoint only after every logged flush is confirmed in the manifest and on disk,
 * and only then deletes the flush log.
 */
#include "quelmar/storage/wal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "quelmar/storage/layout.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"
#include "quelmar/util/json_read.h"

namespace quelmar::storage {
namespace {

namespace jr = util::json_read;
using util::Json;
using util::Result;
using util::Status;

// The key must be present and hold an array; one non-string element fails the whole record.
Result<std::vector<std::string>> string_array(const Json& obj, std::string_view key) {
  QM_ASSIGN_OR_RETURN(const Json* v, jr::field(obj, key));
  QM_RETURN_IF_ERROR(jr::expect_array(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    QM_ASSIGN_OR_RETURN(std::string s, jr::as_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

// An empty line counts as blank, since all_of holds on an empty range.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Reads a JSON Lines log: complete lines must parse; an unterminated last line that does not parse is
// the remains of an interrupted append and is ignored.
template <typename T, typename Parse>
Result<std::vector<T>> read_log(const std::string& path, Parse&& parse) {
  std::vector<T> out;
  if (!util::path_exists(path)) return out;
  QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string::npos;
    // Each pass takes text up to the next line feed. For "A\nB", "A" is terminated and "B" is not,
    // because the text ends without a line feed.
    std::string_view line(text.data() + pos, (terminated ? nl : text.size()) - pos);
    pos = terminated ? nl + 1 : text.size();
    if (blank(line)) continue;
    auto rec = parse(line);
    if (!rec.is_ok()) {
      // A bad unterminated line ends the read and keeps the records already parsed. A bad
      // terminated line fails the read with the parser's message.
      if (!terminated) break;
      return util::Error(rec.detail());
    }
    out.push_back(std::move(rec).value());
  }
  return out;
}

// Before appending to a log: an unterminated last line is cut off when it is torn (not a record), or
// terminated when it is a complete record that only lost its line feed, so the next line stands alone.
// Logs stay small (the checkpoint deletes the flush log), so reading them whole is cheap.
template <typename Parse>
Status repair_tail(const std::string& path, Parse&& parse, std::string* prefix) {
  QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
  // Empty logs and logs ending in a line feed need no repair.
  if (text.empty() || text.back() == '\n') return Status::ok();
  const size_t nl = text.rfind('\n');
  const size_t line_start = nl == std::string::npos ? 0 : nl + 1;
  const std::string_view tail = std::string_view(text).substr(line_start);
  // A blank or unparseable tail is cut off by truncating at its start. For example,
  // "{...}\n{\"seg" keeps only "{...}\n". A tail that parses gets a line feed prepended to the
  // next append instead, so the two records stay on separate lines.
  if (blank(tail) || !parse(tail).is_ok()) {
    if (::truncate(path.c_str(), static_cast<off_t>(line_start)) != 0) return util::os_err(errno, path, util::os_error_text(errno));
  } else {
    *prefix = "\n";
  }
  return Status::ok();
}

template <typename Parse>
Status append_line(std::string_view db, std::string_view table, const std::string& path, const std::string& line,
                   bool sync, Parse&& parse) {
  const std::string dir = wal_dir(db, table);
  QM_RETURN_IF_ERROR(util::create_dir_all(dir));
  const bool existed = util::path_exists(path);
  std::string bytes;
  // Only an existing file is repaired; `bytes` then starts with "\n" or stays empty.
  if (existed) QM_RETURN_IF_ERROR(repair_tail(path, parse, &bytes));
  bytes += line;
  // The repair line feed and the new record go out in one append.
  QM_RETURN_IF_ERROR(util::append_file(path, bytes, sync));
  // A log created by this append also needs its directory entry on disk.
  if (sync && !existed) QM_RETURN_IF_ERROR(util::fsync_path(dir));
  return Status::ok();
}

}  // namespace

std::string flush_log_path(std::string_view db, std::string_view table) {
  return util::join_path(wal_dir(db, table), kFlushLogFile);
}
std::string compaction_log_path(std::string_view db, std::string_view table) {
  return util::join_path(wal_dir(db, table), kCompactionLogFile);
}
std::string checkpoint_path(std::string_view db, std::string_view table) {
  return util::join_path(wal_dir(db, table), kCheckpointFile);
}

Result<WalFlushRecord> parse_flush_record(std::string_view line) {
  QM_ASSIGN_OR_RETURN(Json j, util::parse_json(line));
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct WalFlushRecord"));
  WalFlushRecord r;
  QM_ASSIGN_OR_RETURN(const Json* seg, jr::field(j, "segment"));
  QM_ASSIGN_OR_RETURN(r.segment, jr::as_string(*seg));
  QM_ASSIGN_OR_RETURN(const Json* since, jr::field(j, "since_id"));
  // since_id and doc_count are required and must fit in u64; "replaces" is optional and defaults
  // to empty.
  QM_ASSIGN_OR_RETURN(r.since_id, jr::as_unsigned(*since, std::numeric_limits<uint64_t>::max(), "u64"));
  QM_ASSIGN_OR_RETURN(const Json* count, jr::field(j, "doc_count"));
  QM_ASSIGN_OR_RETURN(r.doc_count, jr::as_unsigned(*count, std::numeric_limits<uint64_t>::max(), "u64"));
  if (auto it = j.find("replaces"); it != j.end()) {
    QM_RETURN_IF_ERROR(jr::expect_array(*it, "a sequence"));
    for (const Json& id : *it) {
      QM_ASSIGN_OR_RETURN(uint64_t v, jr::as_unsigned(id, std::numeric_limits<uint64_t>::max(), "u64"));
      r.replaces.push_back(v);
    }
  }
  return r;
}

Result<WalCompactionRecord> parse_compaction_record(std::string_view line) {
  QM_ASSIGN_OR_RETURN(Json j, util::parse_json(line));
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct WalCompactionRecord"));
  WalCompactionRecord r;
  QM_ASSIGN_OR_RETURN(r.removed, string_array(j, "removed"));
  QM_ASSIGN_OR_RETURN(r.added, string_array(j, "added"));
  if (auto it = j.find("added_tiers"); it != j.end()) {
    QM_RETURN_IF_ERROR(jr::expect_array(*it, "a sequence"));
    for (const Json& t : *it) {
      // Each tier must be at most 255, so the cast to uint8_t cannot lose bits.
      QM_ASSIGN_OR_RETURN(uint64_t tier, jr::as_unsigned(t, std::numeric_limits<uint8_t>::max(), "u8"));
      r.added_tiers.push_back(static_cast<uint8_t>(tier));
    }
  }
  return r;
}

std::string flush_record_line(const WalFlushRecord& r) {
  Json j = Json::object();
  j["segment"] = r.segment;
  j["since_id"] = r.since_id;
  j["doc_count"] = r.doc_count;
  // "replaces" is written only when non-empty, which matches its optional reading in
  // parse_flush_record.
  if (!r.replaces.empty()) j["replaces"] = r.replaces;
  return util::dump_compact(j) + "\n";
}

std::string compaction_record_line(const WalCompactionRecord& r) {
  Json j = Json::object();
  j["removed"] = r.removed;
  j["added"] = r.added;
  Json tiers = Json::array();
  for (uint8_t t : r.added_tiers) tiers.push_back(t);
  // added_tiers is always written, as an empty array when there are none.
  j["added_tiers"] = std::move(tiers);
  return util::dump_compact(j) + "\n";
}

Status append_flush(std::string_view db, std::string_view table, std::string_view segment, uint64_t since_id,
                    uint64_t doc_count, bool sync, const std::vector<uint64_t>& replaces) {
  // A flush of zero documents writes no record and does not create the log.
  if (doc_count == 0) return Status::ok();
  const std::string line = flush_record_line(WalFlushRecord{std::string(segment), since_id, doc_count, replaces});
  return append_line(db, table, flush_log_path(db, table), line, sync, parse_flush_record);
}

Result<std::vector<WalFlushRecord>> read_flushes(std::string_view db, std::string_view table) {
  return read_log<WalFlushRecord>(flush_log_path(db, table), parse_flush_record);
}

Status truncate_flushes(std::string_view db, std::string_view table) {
  return util::remove_file(flush_log_path(db, table));
}

Status rewrite_flushes(std::string_view db, std::string_view table, const std::vector<WalFlushRecord>& keep) {
  // An empty `keep` removes the log instead of writing an empty file.
  if (keep.empty()) return truncate_flushes(db, table);
  std::string text;
  for (const auto& r : keep) text += flush_record_line(r) + "\n";
  // The log is rebuilt whole in memory and swapped in through a "jsonl.tmp" staging file.
  return util::replace_file(flush_log_path(db, table), text, "jsonl.tmp");
}

Status sync_flush_log(std::string_view db, std::string_view table) {
  const std::string path = flush_log_path(db, table);
  // A missing flush log is treated as already synced.
  if (!util::path_exists(path)) return Status::ok();
  return util::fsync_path(path);
}

Status append_compaction(std::string_view db, std::string_view table, const std::vector<std::string>& removed,
                         const std::vector<std::string>& added, const std::vector<uint8_t>& added_tiers) {
  const std::string line = compaction_record_line(WalCompactionRecord{removed, added, added_tiers});
  return append_line(db, table, compaction_log_path(db, table), line, /*sync=*/true, parse_compaction_record);
}

Result<std::vector<WalCompactionRecord>> read_compactions(std::string_view db, std::string_view table) {
  return read_log<WalCompactionRecord>(compaction_log_path(db, table), parse_compaction_record);
}

Status truncate_compactions(std::string_view db, std::string_view table) {
  return util::remove_file(compaction_log_path(db, table));
}

Result<bool> checkpoint_after_manifest(std::string_view db, std::string_view table,
                                       const std::vector<std::string>& manifest_segments,
                                       const std::string& segments_dir) {
  QM_ASSIGN_OR_RETURN(std::vector<WalFlushRecord> flushes, read_flushes(db, table));
  // With no logged flushes, or an empty manifest list, nothing is checkpointed and the result is
  // false.
  if (flushes.empty() || manifest_segments.empty()) return false;
  for (const WalFlushRecord& r : flushes) {
    // A single flush whose segment is missing from the manifest or from disk leaves the log
    // untouched and returns false.
    if (std::find(manifest_segments.begin(), manifest_segments.end(), r.segment) == manifest_segments.end())
      return false;
    if (!util::path_exists(util::join_path(segments_dir, r.segment))) return false;
  }
  Json j = Json::object();
  // The last record is the newest append, so its segment is the one recorded.
  j["last_segment"] = flushes.back().segment;
  j["committed_unix_secs"] = unix_now_secs();
  // The checkpoint is written before the log is removed. If the removal fails, the error is
  // returned with the new checkpoint already in place.
  QM_RETURN_IF_ERROR(util::replace_file(checkpoint_path(db, table), util::dump_pretty(j), "json.tmp"));
  QM_RETURN_IF_ERROR(truncate_flushes(db, table));
  return true;
}

}  // namespace quelmar::storage
