#include "quelmar/persist/table_damage.h"

#include "quelmar/util/diagnostics.h"

#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/storage/doc_log.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {
constexpr std::string_view kDamagedMark = " is damaged: ";
}

std::string damaged_table_message(std::string_view table, std::string_view detail) {
  return "table " + std::string(table) + std::string(kDamagedMark) + std::string(detail);
}

util::Error damaged_table_error(std::string_view table, util::Error cause) {
  cause.message = damaged_table_message(table, cause.message);
  // An unreadable file stays the OS error it is (PermissionError, ...); anything else is damage.
  if (cause.sys_errno == 0) cause.code = util::ErrorCode::kCorruption;
  return cause;
}

std::string with_file(std::string_view path, std::string_view message) {
  if (message.find(path) != std::string_view::npos) return std::string(message);
  return std::string(path) + ": " + std::string(message);
}

util::Error with_file(std::string_view path, util::Error e) {
  e.message = with_file(path, std::string_view(e.message));
  if (e.path.empty()) e.path = std::string(path);
  return e;
}

util::Status check_manifest_not_lost(std::string_view db, std::string_view table) {
  if (has_manifest(db, table)) return util::Status::ok();
  // A checkpoint is written only after a saved manifest listed segments, and a documents log only after
  // the table's manifest was saved. Without either the segments are a first flush that never committed
  // (overwritten by the next) or one the flush log still replays.
  if (!util::path_exists(storage::checkpoint_path(db, table)) && !util::path_exists(storage::doc_log_path(db, table)))
    return util::Status::ok();
  auto entries = util::list_dir(storage::TableManifestFile::segments_dir(db, table));
  if (!entries.is_ok()) return util::Status::ok();  // no segments directory: nothing was ever written
  for (const auto& name : *entries) {
    if (name.ends_with(".parquet")) {
      return util::Status::error("missing manifest " + manifest_path(db, table) + ": segment " + name +
                                 " and perhaps others exist without it");
    }
  }
  return util::Status::ok();
}

void report_index_rebuild(std::string_view path, std::string_view reason) {
  util::write_diagnostic("rebuilding " + std::string(path) + ": " + std::string(reason));
}

}  // namespace quelmar::persist
