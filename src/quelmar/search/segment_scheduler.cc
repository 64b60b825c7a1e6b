/*
 * Fans one search out over a table's segments and gathers the answers into one list.
 * search_each_segment runs the caller's SegmentSearch once per segment, either on the calling
 * thread or in a task arena built for the call, and stores each answer at its segment's position.
 * merge_in_segment_order then concatenates those answers. run_for_segments chains the two for
 * segments numbered from zero.
 */
#include "quelmar/search/segment_scheduler.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <numeric>

#include "quelmar/search/segment_merge.h"

namespace quelmar::search {

std::vector<core::CandidateSet> search_each_segment(const std::vector<uint32_t>& segments, uint32_t pool_threads,
                                                    const SegmentSearch& search) {
  std::vector<core::CandidateSet> parts(segments.size());
  // The vector is sized up front, and each task writes only its own slot, so the tasks need no
  // lock.
  const auto run_one = [&](size_t i) { parts[i] = search(segments[i]); };
  if (pool_threads <= 1 || segments.size() < 2) {
    for (size_t i = 0; i < segments.size(); ++i) run_one(i);
    return parts;
  }
  // One task per segment: segments are few and uneven, so no chunking.
  const auto run_all = [&] {
    tbb::parallel_for(size_t{0}, segments.size(), run_one, tbb::simple_partitioner());
  };
  // More threads than the process may run would only be refused by the scheduler (with a warning).
  const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  // The arena size is capped by the process-wide parallelism limit and by INT_MAX, because
  // task_arena takes an int. For example, 8 requested threads with a limit of 4 give an arena of
  // 4.
  tbb::task_arena arena(static_cast<int>(std::min<size_t>({pool_threads, allowed, INT_MAX})));
  bool own_pool = true;
  try {
    // If initialization throws, the searches run in whatever arena the caller is already in rather
    // than failing.
    arena.initialize();
  } catch (const std::exception&) {
    own_pool = false;
  }
  if (own_pool) {
    arena.execute(run_all);
  } else {
    run_all();
  }
  return parts;
}

core::CandidateSet merge_in_segment_order(const std::vector<core::CandidateSet>& parts) {
  core::CandidateSet merged = core::CandidateSet::with_capacity(1024);
  for (const auto& part : parts) merge_local(merged, part);
  return merged;
}

core::CandidateSet run_for_segments(uint32_t workers, uint32_t segments, bool parallel, const SegmentSearch& search) {
  // At least one entry is kept, so zero segments still searches segment 0.
  std::vector<uint32_t> numbers(std::max<uint32_t>(segments, 1));
  std::iota(numbers.begin(), numbers.end(), uint32_t{0});
  const uint32_t threads = segments > 1 && parallel && workers > 1 ? workers : 1;
  return merge_in_segment_order(search_each_segment(numbers, threads, search));
}

}  // namespace quelmar::search
