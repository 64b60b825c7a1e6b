// Searching a table's per-segment BM25 files from disk, and choosing which segments a query must visit:
// the route file in "routed" tables, the per-segment lexicons otherwise. A segment whose lexicon or
// sidecar is missing or damaged is visited (and its files rebuilt), never left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// The best k documents of one QBM3 file (an empty set when the file is missing). With the caches, the
// opened file is shared through the segment BM25 cache: a hit takes only the read lock and changes no
// counter or recency; a miss inserts under the write lock. The search itself runs with no lock held.
// `kind` is the table's tokenizer; `params` the query's BM25 parameters.
util::Result<core::CandidateSet> search_segment_bm25_at_path(const std::string& path, std::string_view query,
                                                             uint64_t k, storage::StorageCaches* caches,
                                                             sparse::TokenizerKind kind,
                                                             const sparse::Bm25Params& params = {});

// The same for the manifest's segment number `segment`; empty without a manifest or past its end.
util::Result<core::CandidateSet> search_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                                             uint32_t segment, std::string_view query, uint64_t k,
                                                             storage::StorageCaches* caches);

// Searches the manifest's segment number `segment` through its BM25 sidecar; a sidecar that is missing
// or does not open is first written again from the segment file (one line on stderr). An error when that
// fails too: a segment is never left out of an answer silently.
util::Result<core::CandidateSet> search_segment_bm25_healing(std::string_view db, std::string_view table,
                                                             const storage::TableManifestFile& manifest,
                                                             uint32_t segment, std::string_view query, uint64_t k,
                                                             storage::StorageCaches* caches,
                                                             const sparse::Bm25Params& params = {});

// Writes the segment's BM25 sidecar and lexicon again from its file, reporting the `damaged` one of them
// with `reason` on stderr, and drops the cached copies of the old ones.
util::Status rebuild_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                          const storage::TableManifestFile& manifest, std::string_view segment,
                                          std::string_view damaged, std::string_view reason,
                                          storage::StorageCaches* caches);

// The segment numbers (ascending, below `segment_count`) that can match the query. Never empty when
// segment_count > 0: a query that no segment's terms contain visits every segment.
util::Result<std::vector<uint32_t>> filter_bm25_segment_indices(std::string_view db, std::string_view table,
                                                                uint32_t segment_count, std::string_view query,
                                                                storage::StorageCaches* caches);

// Writes "bm25.route.bin" from the lexicons of the listed segments (segments without one are left out);
// nothing without a manifest.
util::Status build_bm25_route_index(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
