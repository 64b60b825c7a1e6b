/*
 * Keeps a table's index build status and build manifest as JSON files, and decides whether a
 * segment's BM25 sidecar must be rebuilt. Status writes and the status removal share one
 * process-wide mutex, and every file write replaces the whole file through a staging file with the
 * durable flag set. The mark_* helpers build a status for one state, stamped with the current
 * time, and hand it to the locked writer. The readers turn a missing file, bad JSON or a bad field
 * into no status or an empty manifest. segment_sparse_up_to_date combines the sidecar files, the
 * QBM3 version, the manifest record and the file modification times.
 */
#include "quelmar/persist/build_status.h"

#include <sys/stat.h>

#include <array>
#include <mutex>

#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json_read.h"

namespace quelmar::persist {

namespace jr = util::json_read;

namespace {

// Indexed by the enum's numeric value, so the order must match the enum: Failed (2) maps to
// "failed", and as_variant parses the names back through the same table.
constexpr std::array<std::string_view, 3> kStateNames = {"building", "ready", "failed"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"segment_bm25", "merge_bm25", "table_indexes",
                                                         "reload_texts"};
// Staging extension handed to replace_file; the new content goes there before it replaces the
// target.
constexpr std::string_view kStagingExt = "json.tmp";

// A function-local static, created on first use and shared by the status write and the status
// removal, so a removal never interleaves with a write.
std::mutex& status_write_mutex() {
  static std::mutex m;
  return m;
}

// A missing field or a number above UINT32_MAX is an error, so the narrowing cast below cannot
// lose bits.
util::Result<uint32_t> read_u32(const util::Json& j, std::string_view key) {
  QM_ASSIGN_OR_RETURN(const util::Json* v, jr::field(j, key));
  QM_ASSIGN_OR_RETURN(uint64_t n, jr::as_unsigned(*v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(n);
}

util::Result<uint64_t> read_u64(const util::Json& j, std::string_view key) {
  QM_ASSIGN_OR_RETURN(const util::Json* v, jr::field(j, key));
  return jr::as_unsigned(*v, UINT64_MAX, "u64");
}

util::Status write_json(const std::string& path, const util::Json& j) {
  return util::replace_file(path, util::dump_pretty(j), kStagingExt, /*durable=*/true);
}

// The result's stopped flag keeps its default of false.
IndexBuildStatus status_now(IndexBuildState state, std::optional<IndexBuildPhase> phase, uint32_t done, uint32_t total,
                            std::optional<std::string> message) {
  return IndexBuildStatus{state, phase, done, total, std::move(message), storage::unix_now_secs()};
}

}  // namespace

std::string_view index_build_state_name(IndexBuildState s) { return kStateNames[static_cast<size_t>(s)]; }
std::string_view index_build_phase_name(IndexBuildPhase p) { return kPhaseNames[static_cast<size_t>(p)]; }

// Linear scan; a replaced record keeps its original position, so the records stay in first-added
// order.
void IndexBuildManifest::upsert(SegmentBuildRecord record) {
  for (auto& r : segments) {
    if (r.segment == record.segment) {
      r = std::move(record);
      return;
    }
  }
  segments.push_back(std::move(record));
}

// The pointer points into segments and is invalidated by any later upsert that appends.
const SegmentBuildRecord* IndexBuildManifest::find(std::string_view segment) const {
  for (const auto& r : segments)
    if (r.segment == segment) return &r;
  return nullptr;
}

// Optional fields are left out when empty, and stopped only appears when true, so a status that
// was never stopped has no such key.
util::Json to_json(const IndexBuildStatus& s) {
  util::Json o = util::Json::object();
  o["state"] = index_build_state_name(s.state);
  if (s.phase) o["phase"] = index_build_phase_name(*s.phase);
  o["segments_done"] = s.segments_done;
  o["segments_total"] = s.segments_total;
  if (s.message) o["message"] = *s.message;
  o["updated_unix_secs"] = s.updated_unix_secs;
  if (s.stopped) o["stopped"] = true;
  return o;
}

// The first bad field ends parsing with its error; state, the counts and updated_unix_secs are
// required.
util::Result<IndexBuildStatus> index_build_status_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct IndexBuildStatus"));
  IndexBuildStatus s;
  QM_ASSIGN_OR_RETURN(const util::Json* state, jr::field(j, "state"));
  QM_ASSIGN_OR_RETURN(s.state, jr::as_variant<IndexBuildState>(*state, kStateNames));
  // An explicit null counts the same as an absent key, for phase, message and stopped alike.
  if (auto it = j.find("phase"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(IndexBuildPhase phase, jr::as_variant<IndexBuildPhase>(*it, kPhaseNames));
    s.phase = phase;
  }
  QM_ASSIGN_OR_RETURN(s.segments_done, read_u32(j, "segments_done"));
  QM_ASSIGN_OR_RETURN(s.segments_total, read_u32(j, "segments_total"));
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(std::string message, jr::as_string(*it));
    s.message = std::move(message);
  }
  QM_ASSIGN_OR_RETURN(s.updated_unix_secs, read_u64(j, "updated_unix_secs"));
  if (auto it = j.find("stopped"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(s.stopped, jr::as_bool(*it));
  }
  return s;
}

util::Json to_json(const IndexBuildManifest& m) {
  util::Json segments = util::Json::array();
  for (const auto& r : m.segments) {
    util::Json o = util::Json::object();
    o["segment"] = r.segment;
    o["sparse_done"] = r.sparse_done;
    o["parquet_mtime_secs"] = r.parquet_mtime_secs;
    segments.push_back(std::move(o));
  }
  util::Json o = util::Json::object();
  o["segments"] = std::move(segments);
  return o;
}

// One malformed record fails the whole manifest, which read_build_manifest then reports as empty.
util::Result<IndexBuildManifest> index_build_manifest_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct IndexBuildManifest"));
  QM_ASSIGN_OR_RETURN(const util::Json* segments, jr::field(j, "segments"));
  QM_RETURN_IF_ERROR(jr::expect_array(*segments, "a sequence"));
  IndexBuildManifest m;
  for (const auto& e : *segments) {
    QM_RETURN_IF_ERROR(jr::expect_object(e, "struct SegmentBuildRecord"));
    SegmentBuildRecord r;
    QM_ASSIGN_OR_RETURN(const util::Json* name, jr::field(e, "segment"));
    QM_ASSIGN_OR_RETURN(r.segment, jr::as_string(*name));
    QM_ASSIGN_OR_RETURN(const util::Json* done, jr::field(e, "sparse_done"));
    QM_ASSIGN_OR_RETURN(r.sparse_done, jr::as_bool(*done));
    QM_ASSIGN_OR_RETURN(r.parquet_mtime_secs, read_u64(e, "parquet_mtime_secs"));
    m.segments.push_back(std::move(r));
  }
  return m;
}

std::string build_status_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kBuildStatusFile);
}

std::string build_manifest_path(std::string_view db, std::string_view table) {
  return index_file_path(db, table, storage::kBuildManifestFile);
}

util::Status write_index_build_status(std::string_view db, std::string_view table, const IndexBuildStatus& status) {
  std::lock_guard<std::mutex> lock(status_write_mutex());
  return write_json(build_status_path(db, table), to_json(status));
}

// No lock is taken: each write replaces the file whole. Any read, parse or field error becomes
// nullopt.
std::optional<IndexBuildStatus> read_index_build_status(std::string_view db, std::string_view table) {
  auto text = util::read_file(build_status_path(db, table));
  if (!text.is_ok()) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j.is_ok()) return std::nullopt;
  auto s = index_build_status_from_json(*j);
  if (!s.is_ok()) return std::nullopt;
  return std::move(s).value();
}

util::Status clear_index_build_status(std::string_view db, std::string_view table) {
  std::lock_guard<std::mutex> lock(status_write_mutex());
  return util::remove_file(build_status_path(db, table));
}

util::Status mark_index_building(std::string_view db, std::string_view table, IndexBuildPhase phase, uint32_t done,
                                 uint32_t total) {
  // Carries the phase and the progress counts, with no message.
  return write_index_build_status(db, table, status_now(IndexBuildState::Building, phase, done, total, std::nullopt));
}

util::Status mark_index_ready(std::string_view db, std::string_view table) {
  // Ready and failed statuses both reset the counts to 0 and clear the phase.
  return write_index_build_status(db, table, status_now(IndexBuildState::Ready, std::nullopt, 0, 0, std::nullopt));
}

util::Status mark_index_failed(std::string_view db, std::string_view table, std::string message) {
  return write_index_build_status(db, table,
                                  status_now(IndexBuildState::Failed, std::nullopt, 0, 0, std::move(message)));
}

// Keeps the phase and counts of the last status read. When there is none, it starts from the
// defaults: building, no phase, 0 of 0.
util::Status mark_index_stopped(std::string_view db, std::string_view table) {
  IndexBuildStatus status = read_index_build_status(db, table).value_or(IndexBuildStatus{});
  status.state = IndexBuildState::Building;
  status.message.reset();
  status.stopped = true;
  status.updated_unix_secs = storage::unix_now_secs();
  return write_index_build_status(db, table, status);
}

// An empty result means no segment has a record, so every segment falls back to the
// modification-time test.
IndexBuildManifest read_build_manifest(std::string_view db, std::string_view table) {
  auto text = util::read_file(build_manifest_path(db, table));
  if (!text.is_ok()) return {};
  auto j = util::parse_json(*text);
  if (!j.is_ok()) return {};
  auto m = index_build_manifest_from_json(*j);
  if (!m.is_ok()) return {};
  return std::move(m).value();
}

// Not under the status mutex; only status writes and removals are serialized.
util::Status write_build_manifest(std::string_view db, std::string_view table, const IndexBuildManifest& manifest) {
  return write_json(build_manifest_path(db, table), to_json(manifest));
}

// Only whole seconds of st_mtim are kept. A failed stat or a time before the epoch gives 0.
uint64_t parquet_mtime_secs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

bool segment_sparse_up_to_date(std::string_view db, std::string_view table, std::string_view segment_name,
                               const std::string& segment_path, const IndexBuildManifest& manifest) {
  // Both the QBM3 file and its lexicon must exist before anything else is checked.
  const std::string bm25 = segment_bm25_bin_path(db, table, segment_name);
  if (!util::path_exists(bm25) || !util::path_exists(segment_bm25_lex_path(db, table, segment_name))) return false;
  // An unreadable or unrecognized QBM3 version always forces a rebuild.
  if (auto v = sparse::read_qbm3_version(bm25); !v || !sparse::qbm3_version_known(*v)) return false;
  const uint64_t segment_mtime = parquet_mtime_secs(segment_path);
  // The manifest shortcut needs an exact match: recorded 1000 against a segment now at 1000 is
  // current, but a segment touched at 1001 falls through.
  if (const SegmentBuildRecord* r = manifest.find(segment_name);
      r != nullptr && r->sparse_done && r->parquet_mtime_secs == segment_mtime) {
    return true;
  }
  // Fallback: a sidecar at 1005 against a segment at 1000 is current. A segment whose stat fails
  // gives 0, so any existing sidecar passes.
  return parquet_mtime_secs(bm25) >= segment_mtime;
}

}  // namespace quelmar::persist
