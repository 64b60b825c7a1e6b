// Rebuilding the per-segment sidecars of a table from its segment files, one job per segment on a
// dedicated pool, with optional progress in the index build status.
#pragma once

#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::persist {

// `sparse`: write each segment's BM25 sidecar (skipping current ones when `incremental`); `dense`: write
// its missing vector, scalar-quantized and (when configured) TurboQuant files, never rewriting existing
// ones. The records of the processed segments are merged into the build manifest; with `progress` the
// build status follows the jobs and ends "ready" (unless `mark_ready` is false: a longer build goes on).
// The first job error (in segment order) is returned and the build manifest is then left as it was.
util::Status rebuild_segment_sidecars_with_progress(std::string_view db, std::string_view table, bool sparse,
                                                    bool dense, bool incremental, bool progress,
                                                    bool mark_ready = true);

}  // namespace quelmar::persist
