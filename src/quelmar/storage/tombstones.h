// The deleted ids of a table: "indexes/tombstones.bin", which despite its name holds JSON text — one
// compact array of unsigned ids, ascending, unique, no trailing line feed ([3,17,42]). Replaced whole
// through "tombstones.bin.tmp" and a rename.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::storage {

using TombstoneSet = std::set<uint64_t>;

std::string tombstones_path(std::string_view db, std::string_view table);

// Never fails: a missing, unreadable or malformed file is an empty set.
TombstoneSet load_tombstones(std::string_view db, std::string_view table);

// The set every reader and writer of the engine uses. A deleted row must never come back, so a file
// that does not parse, and a missing file while the manifest records deletions, are errors naming the
// file (which is left as it is for repair); only a table that never deleted anything has no file.
util::Result<TombstoneSet> read_tombstones(std::string_view db, std::string_view table);

// Writes the set (file and directory fsynced); a failure leaves the previous file in place.
util::Status save_tombstones(std::string_view db, std::string_view table, const TombstoneSet& ids);

// The file's bytes for a set, and the set of a file's bytes (absent when not an array of u64).
std::string tombstones_to_text(const TombstoneSet& ids);
std::optional<TombstoneSet> tombstones_from_text(std::string_view text);

}  // namespace quelmar::storage
