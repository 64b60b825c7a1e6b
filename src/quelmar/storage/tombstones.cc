/*
 * Keeps a table's set of deleted document ids as one JSON array in its indexes directory.
 * tombstones_to_text and tombstones_from_text convert between the set and the file bytes.
 * load_tombstones turns every failure into an empty set, while read_tombstones fails on damage.
 * When the file is absent, read_tombstones checks the table manifest for recorded deletions.
 * save_tombstones replaces the whole file through a staging file.
 */
#include "quelmar/storage/tombstones.h"

#include <algorithm>
#include <optional>

#include "quelmar/storage/layout.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"

namespace quelmar::storage {

std::string tombstones_path(std::string_view db, std::string_view table) {
  return util::join_path(indexes_dir(db, table), kTombstonesFile);
}

// std::set iterates ascending without duplicates, so {42,3,17} gives "[3,17,42]" and the empty set
// gives "[]".
std::string tombstones_to_text(const TombstoneSet& ids) {
  std::string out = "[";
  bool first = true;
  for (uint64_t id : ids) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(id);
  }
  out.push_back(']');
  return out;
}

// One element that is not an unsigned integer (a negative number, a fraction, a string) rejects
// the whole text. Duplicate ids collapse into one.
std::optional<TombstoneSet> tombstones_from_text(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j.is_ok() || !j->is_array()) return std::nullopt;
  TombstoneSet ids;
  for (const util::Json& e : *j) {
    if (!e.is_number_unsigned()) return std::nullopt;
    // The end hint makes each insert cheap when ids arrive ascending, as written by
    // tombstones_to_text.
    ids.insert(ids.end(), e.get<uint64_t>());
  }
  return ids;
}

TombstoneSet load_tombstones(std::string_view db, std::string_view table) {
  auto text = util::read_file(tombstones_path(db, table));
  // An unreadable file, like a malformed one, yields an empty set here.
  if (!text.is_ok()) return {};
  return tombstones_from_text(*text).value_or(TombstoneSet{});
}

util::Result<TombstoneSet> read_tombstones(std::string_view db, std::string_view table) {
  const std::string path = tombstones_path(db, table);
  if (util::path_exists(path)) {
    QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
    auto ids = tombstones_from_text(text);
    if (!ids) return util::err("damaged tombstone file " + path + ": not a JSON array of document ids");
    return std::move(*ids);
  }
  const std::string manifest_path = TableManifestFile::path_for_table(db, table);
  // With neither a tombstone file nor a manifest, there is nothing to contradict an empty set.
  if (!util::path_exists(manifest_path)) return TombstoneSet{};
  QM_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
  // Manifests written before the count was kept still tell of deletions through their segments' counts.
  uint64_t recorded = manifest.tombstone_count;
  // The largest of the table count and the per-segment deleted counts is taken; any nonzero value
  // means a deletion happened, so a missing file is an error.
  for (const SegmentMeta& m : manifest.segment_meta) recorded = std::max(recorded, m.deleted_count);
  if (recorded != 0) {
    return util::err("missing tombstone file " + path + ": the manifest of table " + std::string(table) +
                     " records deleted documents");
  }
  return TombstoneSet{};
}

util::Status save_tombstones(std::string_view db, std::string_view table, const TombstoneSet& ids) {
  return util::replace_file(tombstones_path(db, table), tombstones_to_text(ids), kTombstonesStagingExt,
                            /*durable=*/true);
}

}  // namespace quelmar::storage
