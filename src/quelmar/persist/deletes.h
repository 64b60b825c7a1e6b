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

// Adds to the table's tombstones the given ids that a listed segment holds a row of and that were not
// tombstoned before, and returns how many (an id given twice counts once). Ids of no stored row are not
// recorded: a later add that receives such an id would otherwise be born deleted. Nothing is written
// when no id is new. The tombstone file is the commit; the "deleted_count" of each holding segment's
// record is then raised best-effort (a failed manifest save is dropped).
util::Result<uint64_t> add_tombstones(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids);

// How many of `ids` a listed segment holds a row of.
util::Result<uint64_t> count_ids_with_rows(std::string_view db, std::string_view table, const std::vector<uint64_t>& ids);

// Removes the entries whose id is tombstoned, keeping the order of the rest.
void drop_tombstoned(std::vector<std::pair<uint64_t, core::StoredDoc>>& docs, const storage::TombstoneSet& deleted);

}  // namespace quelmar::persist
