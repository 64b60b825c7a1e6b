// A counter of this process's changes to files: every replace_file, remove_file, remove_dir_all and
// rename_path of util/files advances it (appends do not: logs are read back only at open). Holders of what
// files say compare it to know whether they are still current.
#pragma once

#include <cstdint>

namespace quelmar::util {

uint64_t write_epoch();

}  // namespace quelmar::util
