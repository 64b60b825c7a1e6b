// Deletes: ids are recorded as tombstones ("indexes/tombstones.bin", storage/tombstones.h) and hidden
// from every read until a merge drops their rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

// Adds the ids to the table's tombstones and returns how many were not tombstoned before (an id given
// twice counts once). Nothing is written when no id is new. The tombstone file is the commit; the
// segment records' "deleted_count" values are then raised best-effort (their failures are dropped).
util::Result<uint64_t> add_tombstones(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids);

// Removes the entries whose id is tombstoned, keeping the order of the rest.
void drop_tombstoned(std::vector<std::pair<uint64_t, core::StoredDoc>>& docs, const storage::TombstoneSet& deleted);

}  // namespace quelmar::persist
