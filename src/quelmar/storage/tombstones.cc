#include "quelmar/storage/tombstones.h"

#include <optional>

#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"

namespace quelmar::storage {

std::string tombstones_path(std::string_view db, std::string_view table) {
  return util::join_path(indexes_dir(db, table), kTombstonesFile);
}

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

std::optional<TombstoneSet> tombstones_from_text(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j.is_ok() || !j->is_array()) return std::nullopt;
  TombstoneSet ids;
  for (const util::Json& e : *j) {
    if (!e.is_number_unsigned()) return std::nullopt;
    ids.insert(ids.end(), e.get<uint64_t>());
  }
  return ids;
}

TombstoneSet load_tombstones(std::string_view db, std::string_view table) {
  auto text = util::read_file(tombstones_path(db, table));
  if (!text.is_ok()) return {};
  return tombstones_from_text(*text).value_or(TombstoneSet{});
}

util::Status save_tombstones(std::string_view db, std::string_view table, const TombstoneSet& ids) {
  return util::replace_file(tombstones_path(db, table), tombstones_to_text(ids), kTombstonesStagingExt,
                            /*durable=*/true);
}

}  // namespace quelmar::storage
