/*
 * Checks how cache sizes are read from environment variables and how each storage cache behaves:
 * the entry-counted segment cache, the byte-budgeted index blob cache, the BM25 sidecar cache and
 * the route mappings. Budgets are raised to floors of one segment entry and 1024 index bytes. Keys
 * are normalized paths, so differently spelled paths reach the same entry. Hit and miss counters
 * are checked by tracing each lookup. Tests that read the environment first build CleanCacheEnv,
 * so variables set outside the test cannot change the defaults they expect.
 */
#include "quelmar/storage/caches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/util/files.h"
#include "scoped_env.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

// Clears every cache variable for the test's duration.
struct CleanCacheEnv {
  ScopedEnv a{"QUELMAR_CACHE_SEGMENT_ENTRIES", nullptr};
  ScopedEnv b{"QUELMAR_CACHE_INDEX_BYTES", nullptr};
  ScopedEnv c{"QUELMAR_CACHE_AUTO", nullptr};
  ScopedEnv d{"QUELMAR_CACHE_INDEX_FRACTION", nullptr};
  ScopedEnv e{"QUELMAR_CACHE_AUTO_CAP_BYTES", nullptr};
  ScopedEnv f{"QUELMAR_CACHE_DEBUG", nullptr};
  ScopedEnv g{"QUELMAR_PREFETCH", nullptr};
  ScopedEnv h{"QUELMAR_NUMA_NODE", nullptr};
};

// With nothing set, the defaults are 32 segment entries and 268435456 index bytes.
TEST(CacheConfigTest, FromEnv) {
  CleanCacheEnv clean;
  CacheConfig d = CacheConfig::from_env();
  EXPECT_EQ(d.segment_entries, 32u);
  EXPECT_EQ(d.index_bytes, 268435456u);
  {
    // Values below the floors are raised rather than rejected: 0 entries becomes 1 and 10 bytes
    // becomes 1024.
    ScopedEnv e("QUELMAR_CACHE_SEGMENT_ENTRIES", "0");
    ScopedEnv b("QUELMAR_CACHE_INDEX_BYTES", "10");
    EXPECT_EQ(CacheConfig::from_env().segment_entries, 1u);
    EXPECT_EQ(CacheConfig::from_env().index_bytes, 1024u);
  }
  {
    // Unparsable text and an empty string both fall back to the defaults instead of failing.
    ScopedEnv e("QUELMAR_CACHE_SEGMENT_ENTRIES", "lots");
    ScopedEnv b("QUELMAR_CACHE_INDEX_BYTES", "");
    EXPECT_EQ(CacheConfig::from_env().segment_entries, 32u);
    EXPECT_EQ(CacheConfig::from_env().index_bytes, 268435456u);
  }
  {
    // The explicit byte budget wins over automatic sizing.
    ScopedEnv a("QUELMAR_CACHE_AUTO", "TRUE");
    ScopedEnv b("QUELMAR_CACHE_INDEX_BYTES", "5000");
    EXPECT_EQ(CacheConfig::from_env().index_bytes, 5000u);
  }
  {
    // On a machine without the memory query the fallback of 4 GiB applies.
    ScopedEnv a("QUELMAR_CACHE_AUTO", "TRUE");
    // Automatic sizing with no fraction or cap set uses fraction 0.2 and cap 8589934592 on the
    // detected physical memory. The expectation is computed through the same function, so it holds
    // on any machine.
    const uint64_t expected = auto_index_bytes(0.2, 8589934592ull, physical_memory_bytes());
    EXPECT_EQ(CacheConfig::from_env().index_bytes, expected);
  }
  // 0.2 of 4294967296 is 858993459.2, truncated to 858993459. That lies between the 268435456
  // floor and the cap, so it is returned as is.
  EXPECT_EQ(auto_index_bytes(0.2, 8589934592ull, 4294967296ull), 858993459u);
  EXPECT_EQ(auto_index_bytes(0.0001, 8589934592ull, 4294967296ull), 268435456u);  // raised to 256 MiB
  // 0.9 of 4294967296 is 3865470566, above the 1000000000 cap, so the cap is returned.
  EXPECT_EQ(auto_index_bytes(0.9, 1000000000ull, 4294967296ull), 1000000000u);     // capped
  // A negative or NaN fraction yields the 268435456 floor, the same as a tiny fraction, rather
  // than zero.
  EXPECT_EQ(auto_index_bytes(-1.0, 8589934592ull, 4294967296ull), 268435456u);
  EXPECT_EQ(auto_index_bytes(std::nan(""), 8589934592ull, 4294967296ull), 268435456u);
  // The cap of 100 lies below the 256 MiB floor and takes precedence over it; the absolute
  // 1024-byte floor then raises the result.
  EXPECT_EQ(auto_index_bytes(0.5, 100, 4294967296ull), 1024u);  // a cap under 256 MiB wins, floored
}

// Prefetch is on and the NUMA node is 0 when neither variable is set.
TEST(CacheConfigTest, NumaFromEnv) {
  CleanCacheEnv clean;
  EXPECT_TRUE(NumaConfig::from_env().prefetch);
  EXPECT_EQ(NumaConfig::from_env().node, 0u);
  for (const char* on : {"1", "TRUE", "Yes"}) {
    ScopedEnv p("QUELMAR_PREFETCH", on);
    EXPECT_TRUE(NumaConfig::from_env().prefetch) << on;
  }
  // Only 1, true and yes, in any letter case, enable prefetch. Set to on, y or empty, prefetch
  // turns off, although unset it defaults to on.
  for (const char* off : {"0", "on", "", "y"}) {
    ScopedEnv p("QUELMAR_PREFETCH", off);
    EXPECT_FALSE(NumaConfig::from_env().prefetch) << off;
  }
  {
    ScopedEnv n("QUELMAR_NUMA_NODE", "3");
    EXPECT_EQ(NumaConfig::from_env().node, 3u);
  }
  // A node number too large for the field yields node 0.
  ScopedEnv n("QUELMAR_NUMA_NODE", "4294967296");
  EXPECT_EQ(NumaConfig::from_env().node, 0u);
}

// Building StorageCaches writes a one-line budget report to stderr only when QUELMAR_CACHE_DEBUG
// is truthy.
TEST(CachesTest, DiagnosticLine) {
  CleanCacheEnv clean;
  ::testing::internal::CaptureStderr();
  StorageCaches quiet(32, 268435456);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet.index_blobs.budget(), 268435456u);
  // The BM25 sidecar cache is given the same byte budget as the index blob cache.
  EXPECT_EQ(quiet.segment_bm25.value.budget(), 268435456u);
  EXPECT_EQ(quiet.segments.capacity(), 32u);

  ScopedEnv dbg("QUELMAR_CACHE_DEBUG", "True");
  ::testing::internal::CaptureStderr();
  StorageCaches loud(0, 10);
  // The report prints the requested values (10 bytes, 0 entries), while the caches are built with
  // the floored 1024 bytes and 1 entry.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quelmar: index cache budget 10 bytes (segment entries 0)\n");
  EXPECT_EQ(loud.segments.capacity(), 1u);
  EXPECT_EQ(loud.index_blobs.budget(), 1024u);
}

// cache_key collapses repeated slashes and drops a trailing slash and interior '.' components. A
// leading './' is kept, and '..' is never resolved, so a/../b and b stay different keys.
TEST(CachesTest, CacheKeysCompareComponents) {
  EXPECT_EQ(cache_key("/a//b/"), "/a/b");
  EXPECT_EQ(cache_key("/a/./b"), "/a/b");
  EXPECT_EQ(cache_key("./a/b"), "./a/b");
  EXPECT_EQ(cache_key("a/b"), "a/b");
  EXPECT_NE(cache_key("a/../b"), cache_key("b"));
  EXPECT_EQ(cache_key("/"), "/");
}

// Builds a one-document segment whose id shows which insert a later lookup returned.
std::shared_ptr<const std::vector<ColumnarDoc>> docs_of(uint64_t id) {
  return std::make_shared<const std::vector<ColumnarDoc>>(std::vector<ColumnarDoc>{{id, "t", {}, std::nullopt}});
}

// Capacity 2 with least-recently-used order: reading /a leaves /b as the oldest, so inserting /c
// evicts /b.
TEST(CachesTest, SegmentCacheIsEntryCountedLru) {
  SegmentCache cache(2);
  cache.insert("/a", docs_of(1));
  cache.insert("/b", docs_of(2));
  ASSERT_TRUE(cache.get("/a"));  // /b is now the oldest
  cache.insert("/a", docs_of(3));  // replacing keeps the count
  EXPECT_EQ(cache.len(), 2u);
  // //a normalizes to /a, so this lookup reads the replacement with id 3.
  EXPECT_EQ((*cache.get("//a"))[0].id, 3u);
  cache.insert("/c", docs_of(4));
  EXPECT_FALSE(cache.get("/b"));
  EXPECT_TRUE(cache.get("/a"));
  EXPECT_TRUE(cache.get("/c"));
  // Invalidation normalizes its path too, so the trailing slash still removes /c.
  cache.invalidate("/c/");
  EXPECT_FALSE(cache.get("/c"));
  // Trace: /a hit, //a hit, /b miss, /a hit, /c hit, and /c after invalidation miss, giving 4 hits
  // and 2 misses.
  EXPECT_EQ(cache.hits(), 4u);
  EXPECT_EQ(cache.misses(), 2u);

  // A capacity of 0 is raised to 1, so each insert evicts the previous entry and only /y remains.
  SegmentCache one(0);
  one.insert("/x", docs_of(1));
  one.insert("/y", docs_of(2));
  EXPECT_EQ(one.len(), 1u);
  EXPECT_TRUE(one.get("/y"));
}

// Maps a file behind a shared pointer, so the cache and the test can both hold the mapping.
SharedMapping map_file(const std::string& path) {
  return std::make_shared<const util::MappedFile>(std::move(util::MappedFile::open(path, false)).value());
}

// With a budget of 1024, a and b use 800 bytes. After a is read, adding c would reach 1200, so b,
// the least recently used, is evicted and usage returns to 800.
TEST(CachesTest, IndexBlobCacheIsByteBudgeted) {
  TestDir dir;
  // Writes a file of the given size filled with 'x' and returns its path; calling it again
  // rewrites the same file.
  auto file = [&](const std::string& name, size_t size) {
    const std::string p = util::join_path(dir.path(), name);
    EXPECT_TRUE(util::replace_file(p, std::string(size, 'x'), "tmp").is_ok());
    return p;
  };
  IndexBlobCache cache(1000);  // raised to the 1024-byte floor
  EXPECT_EQ(cache.budget(), 1024u);
  cache.insert(file("a", 400), map_file(file("a", 400)));
  cache.insert(file("b", 400), map_file(file("b", 400)));
  EXPECT_EQ(cache.bytes_in_use(), 800u);
  ASSERT_TRUE(cache.get(util::join_path(dir.path(), "a")));  // b is the oldest
  const std::string c = file("c", 400);
  SharedMapping held = map_file(c);
  cache.insert(c, held);
  EXPECT_FALSE(cache.get(util::join_path(dir.path(), "b")));
  EXPECT_EQ(cache.bytes_in_use(), 800u);
  // Larger than the whole budget: everything else goes, the entry stays.
  const std::string big = file("big", 5000);
  // A 5000-byte entry exceeds the budget by itself: every other entry is evicted but the new one
  // is kept, so usage can exceed the budget.
  cache.insert(big, map_file(big));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.bytes_in_use(), 5000u);
  // An evicted mapping stays usable by whoever holds it.
  EXPECT_EQ(held->bytes(), std::string(400, 'x'));
  cache.invalidate(big);
  EXPECT_EQ(cache.bytes_in_use(), 0u);
  EXPECT_EQ(cache.len(), 0u);
}

TEST(CachesTest, GetOrMmapAndSegmentReads) {
  CleanCacheEnv clean;
  TestDir dir;
  const std::string p = util::join_path(dir.path(), "blob.bin");
  ASSERT_TRUE(util::replace_file(p, "hello", "tmp").is_ok());
  StorageCaches caches(4, 10);  // every new mapping evicts all older ones
  auto first = get_or_mmap(p, &caches);
  ASSERT_TRUE(first.is_ok());
  // The repeat lookup returns the very same shared mapping object and counts as a hit.
  auto again = get_or_mmap(p, &caches);
  EXPECT_EQ(first->get(), again->get());
  // With a null cache pointer the file is mapped afresh, and no counter changes.
  auto uncached = get_or_mmap(p, nullptr);
  ASSERT_TRUE(uncached.is_ok());
  EXPECT_NE(uncached->get(), first->get());
  EXPECT_EQ((*uncached)->bytes(), "hello");
  // A missing file reports the operating system's error text and counts as a miss.
  auto missing = get_or_mmap(p + ".nope", &caches);
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
  // combined_stats is (hits, misses): one hit from the repeat lookup, and misses from the first
  // lookup and the missing file.
  EXPECT_EQ(caches.combined_stats(), (std::pair<uint64_t, uint64_t>{1, 2}));

  const std::string seg = util::join_path(dir.path(), "seg_00001.parquet");
  ASSERT_TRUE(write_segment_with_compression(seg, {{1, "one", {{"k", "v"}}, std::nullopt}}, std::nullopt, {}).is_ok());
  // The first read misses, decodes the file and stores the documents in the segment cache.
  auto read1 = read_segment_cached(seg, &caches.segments);
  ASSERT_TRUE(read1.is_ok());
  (*read1)[0].text = "changed by the caller";
  auto read2 = read_segment_cached(seg, &caches.segments);
  ASSERT_TRUE(read2.is_ok());
  EXPECT_EQ((*read2)[0].text, "one");  // hits are copies
  EXPECT_EQ(caches.segments.hits(), 1u);
  // invalidate_segment drops the cached documents, so the next get finds nothing.
  caches.invalidate_segment(seg);
  EXPECT_FALSE(caches.segments.get(seg));
  EXPECT_FALSE(read_segment_cached(seg + ".nope", &caches.segments).is_ok());
  EXPECT_EQ(caches.segments.len(), 0u);  // failed reads are not cached
}

// Builds a three-document BM25 index as a QBM3 sidecar, next to a junk file that follows the same
// naming pattern.
TEST(CachesTest, SegmentBm25CacheAndRoutes) {
  CleanCacheEnv clean;
  TestDir dir;
  sparse::Bm25Builder builder;
  builder.add(1, "red fox");
  builder.add(2, "blue whale");
  builder.add(3, "red red wine");
  const std::string qbm3 = util::join_path(dir.path(), "seg_00001.bm25.bin");
  ASSERT_TRUE(sparse::write_qbm3_file(qbm3, std::move(builder).finish()).is_ok());
  const std::string junk = util::join_path(dir.path(), "seg_00002.bm25.bin");
  ASSERT_TRUE(util::replace_file(junk, "JUNKJUNK", "tmp").is_ok());

  StorageCaches caches(4, 268435456);
  auto& bm25 = caches.segment_bm25.value;
  EXPECT_FALSE(bm25.get(qbm3));
  // get_or_insert takes the cache key and the file path separately; here both are the same path.
  // The entry costs the file's size in bytes.
  auto seg = bm25.get_or_insert(qbm3, qbm3);
  ASSERT_TRUE(seg.is_ok()) << seg.message();
  EXPECT_EQ(bm25.misses(), 1u);
  EXPECT_EQ(bm25.bytes_in_use(), *util::file_size(qbm3));
  // "red" matches documents 1 and 3; document 3 contains it twice, so it ranks first.
  auto hits = (*seg)->search("red", 10, sparse::TokenizerKind::kAscii);
  ASSERT_EQ(hits.ids.size(), 2u);
  EXPECT_EQ(hits.ids[0], 3u);
  EXPECT_TRUE(bm25.get(qbm3));  // the read-locked lookup counts its hit too
  EXPECT_EQ(bm25.hits(), 1u);
  ASSERT_TRUE(bm25.get_or_insert(qbm3, qbm3).is_ok());
  EXPECT_EQ(bm25.hits(), 2u);

  // A file not in QBM3 format fails with a message that names the path and the recovery command.
  // Nothing is stored, so len stays 1.
  auto bad = bm25.get_or_insert(junk, junk);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.message(), "invalid BM25 sidecar at " + junk +
                               " (expected QBM3): invalid BM25 sidecar (expected QBM3); re-run: quelmar-ingest resume");
  EXPECT_EQ(bm25.len(), 1u);
  // A truncated QBM3 file is rejected by the meta reader, not mapped into the cache.
  const std::string cut = util::join_path(dir.path(), "seg_00003.bm25.bin");
  ASSERT_TRUE(util::replace_file(cut, util::read_file(qbm3)->substr(0, 10), "tmp").is_ok());
  EXPECT_FALSE(bm25.get_or_insert(cut, cut).is_ok());
  // For a path that does not exist, entry_bytes returns a fixed 67108864 instead of failing.
  EXPECT_EQ(CachedBm25Segment::entry_bytes(util::join_path(dir.path(), "none")), 67108864u);
  // The two hits are the BM25 cache's; no other cache has been used in this test.
  EXPECT_EQ(caches.combined_stats().first, 2u);

  // Routes: one mapping per path, shared by concurrent callers, never evicted.
  const std::string route = util::join_path(dir.path(), "bm25.route.bin");
  ASSERT_TRUE(util::replace_file(route, "route bytes", "tmp").is_ok());
  // Eight threads request the same route at once. Each must get a working mapping, and only one
  // map entry may result.
  std::vector<std::thread> threads;
  std::vector<SharedMapping> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = std::move(caches.route_mmap(route)).value(); });
  }
  for (auto& t : threads) t.join();
  auto final_mapping = caches.route_mmap(route);
  ASSERT_TRUE(final_mapping.is_ok());
  for (const auto& m : seen) EXPECT_EQ(m->bytes(), "route bytes");
  EXPECT_EQ(caches.routes.value.size(), 1u);
  // A route path that does not exist yields an error.
  EXPECT_EQ(caches.route_mmap(route + "x").is_ok(), false);
}

}  // namespace
}  // namespace quelmar::storage
