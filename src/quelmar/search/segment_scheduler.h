// Running one search over many segments of a table and combining the answers. Answers are collected per
// segment and concatenated in segment order after every search has finished, so the combined list never
// depends on thread timing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "quelmar/core/candidate_set.h"

namespace quelmar::search {

// The answer of one segment, by segment number. Runs concurrently with other segments' searches: it
// must only read shared state, and must not throw.
using SegmentSearch = std::function<core::CandidateSet(uint32_t segment)>;

// search(s) for every s of `segments`, answers in the same order. With `pool_threads` > 1 the searches
// run on a pool of that many threads made for this call (on the process-wide pool when it cannot be
// made); otherwise one after another on the calling thread.
std::vector<core::CandidateSet> search_each_segment(const std::vector<uint32_t>& segments, uint32_t pool_threads,
                                                    const SegmentSearch& search);

// The answers concatenated in order into one list that starts with room for 1024 entries.
core::CandidateSet merge_in_segment_order(const std::vector<core::CandidateSet>& parts);

// Every segment 0 .. max(segments, 1) - 1 searched — in parallel on `workers` threads when there are
// several segments, `parallel` is set and workers > 1 — and the answers merged in segment order. The
// merged list is neither sorted nor cut.
core::CandidateSet run_for_segments(uint32_t workers, uint32_t segments, bool parallel, const SegmentSearch& search);

}  // namespace quelmar::search
