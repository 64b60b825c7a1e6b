/*
 * Caches for storage reads, keyed by a normalised path: decoded segment documents limited by entry
 * count, memory-mapped index files and parsed QBM3 BM25 sidecars limited by a byte budget, plus an
 * unbounded route-file map guarded by a shared mutex. Budgets come from environment variables
 * through `CacheConfig::from_env`, optionally sized from physical memory found by running
 * `sysctl`. `StorageCaches` bundles them and adds up their hit counts; the free functions fall
 * back to uncached reads when given no cache.
 */
#include "quelmar/storage/caches.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "quelmar/sparse/qbm3_search.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"
#include "quelmar/util/numbers.h"

// The current environment, passed to the spawned command unchanged.
extern char** environ;

namespace quelmar::storage {
namespace {

constexpr uint64_t kDefaultIndexBytes = 268435456;
constexpr uint64_t kMinIndexBytes = 1024;
constexpr uint64_t kDefaultAutoCap = 8589934592ull;
constexpr uint64_t kFallbackMemory = 4294967296ull;
constexpr uint64_t kUnreadableQbm3Bytes = 67108864;

// Standard output of a command, or nothing when it cannot start or exits unsuccessfully.
std::optional<std::string> command_output(const char* const argv[]) {
  // The child's stdout goes to the pipe's write end and both pipe ends are closed in the child;
  // stderr goes to /dev/null so a failing command prints nothing.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond about 4 KiB is dropped, but the loop keeps reading so the child never blocks
    // on a full pipe.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Retried on EINTR so the child is always reaped; any other waitpid failure leaves `status` 0
  // and counts as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Byte-budget insertion shared by the index-blob and QBM3 caches.
template <typename V>
void insert_within_budget(LruMap<V>& map, uint64_t budget, const std::string& key, V value, uint64_t size) {
  // Erasing first keeps a replaced entry's old size out of the budget. Eviction stops when the map
  // is empty, so an entry bigger than the whole budget is still inserted alone.
  map.erase(key);
  while (budget < map.bytes() + size && !map.empty()) map.pop_oldest();
  map.push(key, std::move(value), size);
}

}  // namespace

// Drops empty components and "." after the first, but keeps "..": "./a//b/./c" gives "./a/b/c",
// "/x/./y/" gives "/x/y", "/" gives "/" and "" gives "".
std::string cache_key(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  bool any = false;
  size_t pos = 0;
  // `<=` lets the last component, which has no slash after it, be handled; pos then passes the
  // end.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    // "." counts as a component only at the start of a relative path.
    if (part == "." && (any || absolute)) continue;
    if (any) out.push_back('/');
    out.append(part);
    any = true;
  }
  return out;
}

// Floors fraction × memory, raises it to the default budget, then caps it and keeps at least
// kMinIndexBytes. With fraction 0.2 and 17179869184 bytes of memory: floor(3435973836.8) =
// 3435973836, above the default and below the 8589934592 default cap, so it is used. A zero,
// negative or NaN product falls to the default; a cap below the default wins over it.
uint64_t auto_index_bytes(double fraction, uint64_t cap, uint64_t memory) {
  const double product = std::floor(fraction * static_cast<double>(memory));
  uint64_t bytes = 0;
  if (product > 0) {
    // Saturates, since casting a double at or above 2^64 to uint64 is undefined.
    bytes = product >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(product);
  }
  bytes = std::max<uint64_t>(bytes, kDefaultIndexBytes);
  return std::max<uint64_t>(std::min(bytes, cap), kMinIndexBytes);
}

uint64_t physical_memory_bytes() {
  static const char* const kArgv[] = {"sysctl", "-n", "hw.memsize", nullptr};
  // Any failure to run the command or parse its trimmed output falls back to kFallbackMemory.
  auto out = command_output(kArgv);
  if (!out) return kFallbackMemory;
  auto v = util::parse_unsigned_decimal(util::trim(*out));
  return v.value_or(kFallbackMemory);
}

// Priority for the index budget: an explicit byte count, then auto sizing, then the default. An
// unparsable fraction keeps 0.2; segment entries are raised to at least 1.
CacheConfig CacheConfig::from_env() {
  CacheConfig c;
  if (auto entries = util::env_unsigned("QUELMAR_CACHE_SEGMENT_ENTRIES")) {
    c.segment_entries = static_cast<size_t>(std::max<uint64_t>(*entries, 1));
  }
  if (auto bytes = util::env_unsigned("QUELMAR_CACHE_INDEX_BYTES")) {
    c.index_bytes = std::max<uint64_t>(*bytes, kMinIndexBytes);
  } else if (util::env_flag("QUELMAR_CACHE_AUTO")) {
    double fraction = 0.2;
    if (auto text = util::env_string("QUELMAR_CACHE_INDEX_FRACTION")) {
      if (auto f = util::parse_f64(*text)) fraction = *f;
    }
    const uint64_t cap = util::env_unsigned("QUELMAR_CACHE_AUTO_CAP_BYTES").value_or(kDefaultAutoCap);
    c.index_bytes = auto_index_bytes(fraction, cap, physical_memory_bytes());
  } else {
    c.index_bytes = kDefaultIndexBytes;
  }
  return c;
}

NumaConfig NumaConfig::from_env() {
  NumaConfig n;
  // An unparsable node number becomes node 0.
  if (auto node = util::env_string("QUELMAR_NUMA_NODE")) n.node = util::parse_u32_decimal(*node).value_or(0);
  if (auto p = util::env_string("QUELMAR_PREFETCH")) {
    const std::string v = util::lower_ascii(*p);
    // Set only when the variable exists; "TRUE" or "Yes" turn it on, any other value turns it off.
    n.prefetch = v == "1" || v == "true" || v == "yes";
  }
  return n;
}

// ---- SegmentCache ----

SegmentCache::SegmentCache(size_t segment_entries) : capacity_(std::max<size_t>(segment_entries, 1)) {}

// A miss only counts and returns null; the caller loads and inserts.
SharedDocs SegmentCache::get(std::string_view path) {
  if (const SharedDocs* v = map_.get(cache_key(path))) {
    ++hits_;
    return *v;
  }
  ++misses_;
  return nullptr;
}

void SegmentCache::insert(std::string_view path, SharedDocs docs) {
  const std::string key = cache_key(path);
  // Each entry weighs 1, so the limit is a count; an existing key is replaced without eviction.
  if (map_.replace(key, docs, 1)) return;
  // Evicts until one slot is free; stops when `pop_oldest` reports nothing left.
  while (map_.size() >= capacity_ && map_.pop_oldest()) {
  }
  map_.push(key, std::move(docs), 1);
}

void SegmentCache::invalidate(std::string_view path) { map_.erase(cache_key(path)); }

// ---- IndexBlobCache ----

IndexBlobCache::IndexBlobCache(uint64_t index_bytes) : budget_(std::max(index_bytes, kMinIndexBytes)) {}

SharedMapping IndexBlobCache::get(std::string_view path) {
  if (const SharedMapping* v = map_.get(cache_key(path))) {
    ++hits_;
    return *v;
  }
  ++misses_;
  return nullptr;
}

void IndexBlobCache::insert(std::string_view path, SharedMapping mapping) {
  // A null mapping is stored with size 0 and takes no budget.
  const uint64_t size = mapping ? mapping->size() : 0;
  insert_within_budget(map_, budget_, cache_key(path), std::move(mapping), size);
}

void IndexBlobCache::invalidate(std::string_view path) { map_.erase(cache_key(path)); }

// ---- QBM3 segments ----

util::Result<CachedBm25Segment> CachedBm25Segment::from_mmap(SharedMapping mapping) {
  if (!mapping || mapping->size() < 4 || mapping->bytes().substr(0, 4) != sparse::kQbm3Magic) {
    return util::err("invalid BM25 sidecar (expected QBM3)");
  }
  CachedBm25Segment seg;
  QM_ASSIGN_OR_RETURN(seg.meta_, sparse::Bm25Qbm3Meta::parse(mapping->bytes()));
  // Searches skip postings that run past the end; a file cut short must fail here instead, so that it
  // is rebuilt rather than answering without the terms it lost.
  const uint64_t size = mapping->size();
  for (const auto& term : seg.meta_.terms) {
    // Widened to 64 bits before adding so the sum cannot wrap. Example: start 100, offset 50,
    // length 20 needs a file of at least 170 bytes.
    if (uint64_t{seg.meta_.postings_start} + term.postings_offset + term.postings_len > size)
      return util::err("QBM3 postings run past the end of the file");
  }
  seg.mapping_ = std::move(mapping);
  return seg;
}

core::CandidateSet CachedBm25Segment::search(std::string_view query, size_t k, sparse::TokenizerKind kind,
                                             const sparse::Bm25Params& params) const {
  return sparse::Bm25Qbm3View(mapping_->bytes(), meta_).search(query, k, kind, params);
}

// Charged by the file's size on disk; an unreadable size is charged a fixed 64 MiB.
uint64_t CachedBm25Segment::entry_bytes(const std::string& path) {
  auto size = util::file_size(path);
  return size.is_ok() ? *size : kUnreadableQbm3Bytes;
}

util::Result<SharedBm25Segment> load_cached_bm25_segment(const std::string& path) {
  // Mapped without a cache, so the sidecar's bytes are owned by the returned segment alone.
  QM_ASSIGN_OR_RETURN(SharedMapping mapping, get_or_mmap(path, nullptr));
  auto seg = CachedBm25Segment::from_mmap(std::move(mapping));
  if (!seg.is_ok()) {
    return util::err("invalid BM25 sidecar at " + path + " (expected QBM3): " + seg.message() +
                     "; re-run: quelmar-ingest resume");
  }
  return std::make_shared<const CachedBm25Segment>(std::move(seg).value());
}

SegmentBm25Cache::SegmentBm25Cache(uint64_t index_bytes) : budget_(std::max(index_bytes, kMinIndexBytes)) {}

// Const and counted atomically so readers can call it under a shared lock; it uses `peek` rather
// than `get`, and a miss is not counted. `touch` is the separate call for recency.
SharedBm25Segment SegmentBm25Cache::get(std::string_view path) const {
  const SharedBm25Segment* v = map_.peek(cache_key(path));
  if (v == nullptr) return nullptr;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return *v;
}

void SegmentBm25Cache::touch(std::string_view path) { map_.touch(cache_key(path)); }

void SegmentBm25Cache::insert(std::string_view path, SharedBm25Segment segment, uint64_t size) {
  insert_within_budget(map_, budget_, cache_key(path), std::move(segment), size);
}

util::Result<SharedBm25Segment> SegmentBm25Cache::get_or_insert(std::string_view path, const std::string& sidecar_path) {
  const std::string key = cache_key(path);
  // Miss path loads and parses the sidecar before inserting; a load error inserts nothing and
  // counts as a miss.
  if (const SharedBm25Segment* v = map_.get(key)) {
    ++hits_;
    return *v;
  }
  ++misses_;
  QM_ASSIGN_OR_RETURN(SharedBm25Segment seg, load_cached_bm25_segment(sidecar_path));
  insert_within_budget(map_, budget_, key, seg, CachedBm25Segment::entry_bytes(sidecar_path));
  return seg;
}

void SegmentBm25Cache::invalidate(std::string_view path) { map_.erase(cache_key(path)); }

// ---- the bundle ----

StorageCaches::StorageCaches(size_t segment_entries, uint64_t index_bytes)
    : segments(segment_entries), index_blobs(index_bytes), segment_bm25(index_bytes), numa(NumaConfig::from_env()) {
  // Either flag prints the chosen budget once to stderr.
  if (util::env_flag("QUELMAR_CACHE_DEBUG") || util::env_flag("QUELMAR_CACHE_AUTO")) {
    std::fprintf(stderr, "quelmar: index cache budget %llu bytes (segment entries %zu)\n",
                 static_cast<unsigned long long>(index_bytes), segment_entries);
  }
}

std::unique_ptr<StorageCaches> StorageCaches::create(size_t segment_entries, uint64_t index_bytes) {
  return std::make_unique<StorageCaches>(segment_entries, index_bytes);
}

std::unique_ptr<StorageCaches> StorageCaches::default_from_env() {
  const CacheConfig c = CacheConfig::from_env();
  return create(c.segment_entries, c.index_bytes);
}

// Checked under a shared lock, mapped with no lock held, then stored under an exclusive lock; if
// two callers map the same file at once, the later store replaces the earlier mapping, and both
// stay valid for their holders.
util::Result<SharedMapping> StorageCaches::route_mmap(const std::string& path) {
  const std::string key = cache_key(path);
  {
    std::shared_lock lock(routes.mutex);
    auto it = routes.value.find(key);
    if (it != routes.value.end()) return it->second;
  }
  QM_ASSIGN_OR_RETURN(util::MappedFile file, util::MappedFile::open(path, /*will_need=*/false));
  auto mapping = std::make_shared<const util::MappedFile>(std::move(file));
  std::unique_lock lock(routes.mutex);
  routes.value[key] = mapping;
  return SharedMapping(mapping);
}

// Only `segment_bm25` is read under its mutex; the other two caches' counters are read directly.
std::pair<uint64_t, uint64_t> StorageCaches::combined_stats() const {
  uint64_t hits = segments.hits() + index_blobs.hits();
  uint64_t misses = segments.misses() + index_blobs.misses();
  std::shared_lock lock(segment_bm25.mutex);
  hits += segment_bm25.value.hits();
  misses += segment_bm25.value.misses();
  return {hits, misses};
}

util::Result<SharedMapping> get_or_mmap(const std::string& path, StorageCaches* caches) {
  // Without caches each call maps the file afresh and gives no prefetch advice.
  if (caches == nullptr) {
    QM_ASSIGN_OR_RETURN(util::MappedFile file, util::MappedFile::open(path, /*will_need=*/false));
    return SharedMapping(std::make_shared<const util::MappedFile>(std::move(file)));
  }
  if (SharedMapping hit = caches->index_blobs.get(path)) return hit;
  // Prefetch advice is given once, as the mapping enters the cache.
  QM_ASSIGN_OR_RETURN(util::MappedFile file, util::MappedFile::open(path, caches->numa.prefetch));
  auto mapping = std::make_shared<const util::MappedFile>(std::move(file));
  caches->index_blobs.insert(path, mapping);
  return SharedMapping(mapping);
}

util::Result<std::vector<ColumnarDoc>> read_segment_cached(const std::string& path, SegmentCache* cache) {
  if (cache == nullptr) return read_segment(path);
  // Returns a copy, so a caller may change its documents without touching the cached ones.
  if (SharedDocs hit = cache->get(path)) return std::vector<ColumnarDoc>(*hit);
  QM_ASSIGN_OR_RETURN(std::vector<ColumnarDoc> docs, read_segment(path));
  // The cache keeps a copy and the freshly read vector is returned.
  cache->insert(path, std::make_shared<const std::vector<ColumnarDoc>>(docs));
  return docs;
}

}  // namespace quelmar::storage
