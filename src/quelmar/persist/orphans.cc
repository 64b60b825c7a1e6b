/*
 * Deletes files in a table directory that neither the manifest nor an unreplayed flush or
 * compaction log record names. remove_orphan_files gathers those names, derives their stems for
 * matching index sidecars, and sweeps the table root, WAL, segments and indexes directories, each
 * with its own orphan test. The manifest's modification time is the cutoff: only files no newer
 * than it are removed.
 */
#include "quelmar/persist/orphans.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {
namespace {

// Gives a time only for regular files; a failed stat or a directory yields none, and such entries
// are never removed.
std::optional<int64_t> mtime_ns(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Example: 5 s and 7 ns give 5000000007.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool is_staging(std::string_view name) { return name.ends_with(".tmp"); }

// "seg_00003" of "seg_00003.parquet" or "seg_00003.bm25.lex.bin".
std::string_view segment_stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

util::Result<uint64_t> remove_orphan_files(std::string_view db, std::string_view table) {
  const std::string manifest_file = manifest_path(db, table);
  const auto manifest_time = mtime_ns(manifest_file);
  // Without a manifest file there is no cutoff, so nothing is removed.
  if (!manifest_time) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(auto loaded, load_manifest_if_present(db, table));
  if (!loaded) return uint64_t{0};
  // Segments stay while anything names them: the manifest, or a log record not yet replayed.
  std::set<std::string, std::less<>> named(loaded->segments.begin(), loaded->segments.end());
  QM_ASSIGN_OR_RETURN(auto flushes, storage::read_flushes(db, table));
  for (const auto& r : flushes) named.insert(r.segment);
  QM_ASSIGN_OR_RETURN(auto compactions, storage::read_compactions(db, table));
  for (const auto& r : compactions) {
    // Both the added and the removed segments of a compaction are kept, so a replay still finds
    // every file it names.
    named.insert(r.added.begin(), r.added.end());
    named.insert(r.removed.begin(), r.removed.end());
  }
  std::set<std::string, std::less<>> stems;
  // Example: "seg_00003.parquet" gives the stem "seg_00003", which protects
  // "seg_00003.bm25.lex.bin" in the indexes directory.
  for (const auto& s : named) stems.insert(std::string(segment_stem_of(s)));

  uint64_t removed = 0;
  auto sweep = [&](const std::string& dir, auto is_orphan) -> util::Status {
    if (!util::is_directory(dir)) return util::Status::ok();
    QM_ASSIGN_OR_RETURN(auto names, util::list_dir(dir));
    for (const auto& name : names) {
      if (!is_orphan(name)) continue;
      const std::string path = util::join_path(dir, name);
      const auto time = mtime_ns(path);
      // Only files strictly newer than the manifest are spared; a file with the same time is
      // removed.
      if (!time || *time > *manifest_time) continue;
      // The first failed removal ends the whole sweep with that error.
      QM_RETURN_IF_ERROR(util::remove_file(path));
      ++removed;
    }
    return util::Status::ok();
  };
  const std::string root = storage::table_dir(db, table);
  // The root and the WAL directory lose only staging files.
  QM_RETURN_IF_ERROR(sweep(root, [](std::string_view n) { return is_staging(n); }));
  QM_RETURN_IF_ERROR(sweep(util::join_path(root, storage::kWalDir), [](std::string_view n) { return is_staging(n); }));
  QM_RETURN_IF_ERROR(sweep(util::join_path(root, storage::kSegmentsDir), [&](std::string_view n) {
    // Segment files go when staging or when they are parquet files no name lists.
    return is_staging(n) || (n.ends_with(".parquet") && !named.count(n));
  }));
  QM_RETURN_IF_ERROR(sweep(util::join_path(root, storage::kIndexesDir), [&](std::string_view n) {
    // Only "seg_" sidecars whose stem no named segment has are orphans; other index files, such as
    // the route file, stay.
    return is_staging(n) || (n.starts_with("seg_") && !stems.count(segment_stem_of(n)));
  }));
  return removed;
}

}  // namespace quelmar::persist
