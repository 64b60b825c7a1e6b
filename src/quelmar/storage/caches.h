// The per-engine caches of on-disk data: decoded segment documents (bounded in entries), memory-mapped
// index files (bounded in bytes), opened QBM3 segment files (bounded in bytes, separately) and route
// file mappings (never evicted). Values are shared pointers: an entry evicted while a reader holds it
// stays alive until that reader drops it.
//
// Locking: `segment_bm25` and `routes` carry their own reader-writer locks (lookups read, insertions and
// recency updates write). `segments` and `index_blobs` have none: every operation on them, lookups
// included (they update recency and counters), needs exclusive access to the bundle, which its owner
// provides.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/lru.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/mapped_file.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

using SharedMapping = std::shared_ptr<const util::MappedFile>;
using SharedDocs = std::shared_ptr<const std::vector<ColumnarDoc>>;

struct CacheConfig {
  size_t segment_entries = 32;
  uint64_t index_bytes = 268435456;

  static CacheConfig from_env();
};

struct NumaConfig {
  uint32_t node = 0;
  bool prefetch = true;

  static NumaConfig from_env();
};

// Automatic index budget: floor(fraction × memory) clamped to [256 MiB, cap]; when the cap lies below
// 256 MiB the cap wins (never below 1024).
uint64_t auto_index_bytes(double fraction, uint64_t cap, uint64_t memory);
// Physical memory from `sysctl -n hw.memsize`; 4 GiB when the query fails.
uint64_t physical_memory_bytes();

// The key of a path: equal for paths with equal components ("a//b/", "a/./b" and "a/b" alike).
std::string cache_key(std::string_view path);

class SegmentCache {
 public:
  explicit SegmentCache(size_t segment_entries);
  SharedDocs get(std::string_view path);
  void insert(std::string_view path, SharedDocs docs);
  void invalidate(std::string_view path);

  size_t capacity() const { return capacity_; }
  size_t len() const { return map_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  size_t capacity_;
  LruMap<SharedDocs> map_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

class IndexBlobCache {
 public:
  explicit IndexBlobCache(uint64_t index_bytes);
  SharedMapping get(std::string_view path);
  void insert(std::string_view path, SharedMapping mapping);
  void invalidate(std::string_view path);

  uint64_t budget() const { return budget_; }
  uint64_t bytes_in_use() const { return map_.bytes(); }
  size_t len() const { return map_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  uint64_t budget_;
  LruMap<SharedMapping> map_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// One QBM3 file opened for search: its shared mapping and parsed meta.
class CachedBm25Segment {
 public:
  // "invalid BM25 sidecar (expected QBM3)" unless the mapping starts with the magic; meta errors pass.
  static util::Result<CachedBm25Segment> from_mmap(SharedMapping mapping);
  core::CandidateSet search(std::string_view query, size_t k, sparse::TokenizerKind kind,
                            const sparse::Bm25Params& params = {}) const;
  // The file's size, or 64 MiB when it cannot be read.
  static uint64_t entry_bytes(const std::string& path);

  const SharedMapping& mapping() const { return mapping_; }
  const sparse::Bm25Qbm3Meta& meta() const { return meta_; }

 private:
  SharedMapping mapping_;
  sparse::Bm25Qbm3Meta meta_;
};

using SharedBm25Segment = std::shared_ptr<const CachedBm25Segment>;

// Maps the sidecar without a cache and opens it; "invalid BM25 sidecar at {} (expected QBM3): {};
// re-run: quelmar-ingest resume" when it is not a readable QBM3 file.
util::Result<SharedBm25Segment> load_cached_bm25_segment(const std::string& path);

class SegmentBm25Cache {
 public:
  explicit SegmentBm25Cache(uint64_t index_bytes);
  // Lookup only: no recency change, so it is safe under a read lock; a hit is counted (atomically), or
  // the cache would report no hits at all once every segment is loaded.
  SharedBm25Segment get(std::string_view path) const;
  void touch(std::string_view path);
  util::Result<SharedBm25Segment> get_or_insert(std::string_view path, const std::string& sidecar_path);
  void insert(std::string_view path, SharedBm25Segment segment, uint64_t size);
  void invalidate(std::string_view path);

  uint64_t budget() const { return budget_; }
  uint64_t bytes_in_use() const { return map_.bytes(); }
  size_t len() const { return map_.size(); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_; }

 private:
  uint64_t budget_;
  LruMap<SharedBm25Segment> map_;
  mutable std::atomic<uint64_t> hits_{0};
  uint64_t misses_ = 0;
};

// A value behind a reader-writer lock.
template <typename T>
struct RwLocked {
  mutable std::shared_mutex mutex;
  T value;

  template <typename... Args>
  explicit RwLocked(Args&&... args) : value(std::forward<Args>(args)...) {}
};

struct StorageCaches {
  SegmentCache segments;
  IndexBlobCache index_blobs;
  RwLocked<SegmentBm25Cache> segment_bm25;
  RwLocked<std::unordered_map<std::string, SharedMapping>> routes;
  NumaConfig numa;

  // Writes "quelmar: index cache budget {} bytes (segment entries {})" to standard error when
  // QUELMAR_CACHE_DEBUG or QUELMAR_CACHE_AUTO is "1" or "true" (any case).
  StorageCaches(size_t segment_entries, uint64_t index_bytes);
  static std::unique_ptr<StorageCaches> create(size_t segment_entries, uint64_t index_bytes);
  static std::unique_ptr<StorageCaches> default_from_env();

  util::Result<SharedMapping> route_mmap(const std::string& path);
  void invalidate_segment(std::string_view path) { segments.invalidate(path); }
  void invalidate_index_blob(std::string_view path) { index_blobs.invalidate(path); }
  std::pair<uint64_t, uint64_t> combined_stats() const;
};

// The file mapped read-only; through the index-blob cache (with will-need advice when prefetching) when
// `caches` is given.
util::Result<SharedMapping> get_or_mmap(const std::string& path, StorageCaches* caches);

// The documents of a segment; through the cache when given (a hit returns a copy).
util::Result<std::vector<ColumnarDoc>> read_segment_cached(const std::string& path, SegmentCache* cache);

}  // namespace quelmar::storage
