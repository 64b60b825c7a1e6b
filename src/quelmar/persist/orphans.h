// Files a table's directory holds that nothing lists: what a write that failed or a process that was killed
// left behind (staging files, segments no manifest or log names, sidecars of such segments).
#pragma once

#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::persist {

// Removes the table's orphans that are no newer than its manifest (a newer file may belong to a write
// under way). Only the writer of a database calls it, after the logs were replayed. Returns how many
// files went.
util::Result<uint64_t> remove_orphan_files(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
