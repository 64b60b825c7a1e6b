/*
 * Checks how a BM25 query picks the segments it must visit and how one segment's QBM3 sidecar is
 * scored. The fixture flushes three small segments into one table and keeps their names and
 * documents in flush order, so index i in names_ and texts_ is segment i.
 * filter_bm25_segment_indices reads the manifest's query mode: in fan-out mode it scans each
 * segment's lexicon, and in routed mode it can answer from a table-wide route file. Search results
 * are checked against an exhaustive scorer built from the same documents, both with and without
 * the shared StorageCaches.
 */
#include "quelmar/persist/segment_bm25_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "persist_fixture.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/storage/caches.h"
#include "sparse/qbm3_reference.h"

namespace quelmar::persist {
namespace {

using Segments = std::vector<uint32_t>;

// Three segments, each with its QBM3 file and lexicon:
//   0: "apple banana", "apple cherry apple"   1: "banana date", "elder fig"   2: "grape apple", "honey"
class SegmentBm25Test : public ::testing::Test {
 protected:
  // The order of these calls fixes the segment indices, and ids are handed out consecutively, so
  // segment 0 holds ids 0 and 1, segment 1 holds 2 and 3, and segment 2 holds 4 and 5.
  void SetUp() override {
    add_segment({"apple banana", "apple cherry apple"});
    add_segment({"banana date", "elder fig"});
    add_segment({"grape apple", "honey"});
  }

  // Each document takes the next id, and the batch starts at the first document's id. The returned
  // file name is kept so lex() and bin() can find that segment's sidecars, and the documents are
  // kept so reference() can rescore them.
  void add_segment(const std::vector<std::string>& texts) {
    std::vector<storage::ColumnarDoc> docs;
    for (const auto& t : texts) docs.push_back(columnar(next_id_++, t));
    auto name = flush_batch_with_opts(db(), "t", docs, docs.front().id, core::IngestFlags{});
    ASSERT_TRUE(name.is_ok()) << name.message();
    names_.push_back(*name);
    texts_.push_back(docs);
  }

  const std::string& db() const { return dir_.path(); }
  std::string lex(size_t i) const { return segment_bm25_lex_path(db(), "t", names_[i]); }
  std::string bin(size_t i) const { return segment_bm25_bin_path(db(), "t", names_[i]); }

  // On failure this records the error and returns {99}, so a following EXPECT_EQ cannot pass by
  // matching an empty list.
  Segments filter(std::string_view query, uint32_t n = 4, storage::StorageCaches* caches = nullptr) {
    auto r = filter_bm25_segment_indices(db(), "t", n, query, caches);
    EXPECT_TRUE(r.is_ok()) << r.message();
    return r.is_ok() ? *r : Segments{99};
  }

  // The query mode only takes effect once the manifest is saved, because the filter reads the mode
  // from the file on each call.
  void set_query_mode(storage::QueryMode mode) {
    auto m = must_load_manifest(db(), "t");
    m.query_mode = mode;
    ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  }

  // Exhaustive scoring over an in-memory BM25 index of segment i's documents.
  core::CandidateSet reference(size_t i, std::string_view query, size_t k) const {
    // The index holds only segment i's documents, so term statistics are per segment, as in the
    // segment's own sidecar.
    sparse::Bm25Index index;
    for (const auto& d : texts_[i]) index.add_document(d.id, d.text);
    return sparse::testing::brute_qbm3(index.snapshot(), query, k);
  }

  TestDir dir_;
  uint64_t next_id_ = 0;
  std::vector<std::string> names_;
  std::vector<std::vector<storage::ColumnarDoc>> texts_;
};

// Sets both access and modification time, so the tests can order the route file and the lexicons
// without sleeping.
void set_mtime(const std::string& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(SegmentBm25Test, LexiconScanChoosesSegments) {
  EXPECT_EQ(filter("", 3), (Segments{0, 1, 2}));  // no tokens: every segment
  // "!!" yields no tokens, and with n = 0 there is no segment to return.
  EXPECT_EQ(filter("!!", 0), Segments{});
  // Matching ignores case: apple occurs only in segments 0 and 2.
  EXPECT_EQ(filter("APPLE"), (Segments{0, 2}));
  EXPECT_EQ(filter("date fig"), (Segments{1}));
  EXPECT_EQ(filter("zebra", 4), (Segments{0, 1, 2, 3}));  // matching nowhere: every segment, not none
  // Only indices below n = 2 are considered, and among them only segment 0 holds apple.
  EXPECT_EQ(filter("apple", 2), (Segments{0}));           // stops after n segments

  // A lost or damaged lexicon holds every term (the engine writes it again; see the search tests).
  ASSERT_TRUE(util::remove_file(lex(0)).is_ok());
  // Segment 0 now counts as holding date, so it is visited along with segment 1, where date really
  // occurs.
  EXPECT_EQ(filter("date"), (Segments{0, 1}));
  write_text(lex(1), "QLEX\xff\xff\xff\xff");
  // Segment 1's unreadable lexicon also counts as holding every term, so all three segments are
  // visited for apple.
  EXPECT_EQ(filter("apple"), (Segments{0, 1, 2}));
}

TEST_F(SegmentBm25Test, FewerThanTwoSegmentsAlwaysGiveZero) {
  TestDir other;
  ASSERT_TRUE(flush_batch_with_opts(other.path(), "one", {columnar(0, "apple")}, 0, core::IngestFlags{}).is_ok());
  for (const char* q : {"apple", "zebra"}) {
    auto r = filter_bm25_segment_indices(other.path(), "one", 4, q, nullptr);
    ASSERT_TRUE(r.is_ok());
    // With one segment the answer is {0} whether the query matches or not.
    EXPECT_EQ(*r, (Segments{0})) << q;
  }
  // Without a manifest the count is n.
  EXPECT_EQ(*filter_bm25_segment_indices(other.path(), "none", 1, "apple", nullptr), (Segments{0}));
  // Table "none" has no manifest, so the result is simply 0..n-1 and no lexicon is read.
  EXPECT_EQ(*filter_bm25_segment_indices(other.path(), "none", 3, "apple", nullptr), (Segments{0, 1, 2}));
}

TEST_F(SegmentBm25Test, RoutedTables) {
  const std::vector<std::string> queries = {"apple", "date", "zebra", "banana honey", ""};
  std::vector<Segments> fanout;
  for (const auto& q : queries) fanout.push_back(filter(q));
  set_query_mode(storage::QueryMode::Routed);
  // Routed mode without a route file must give exactly the fan-out answers recorded just above.
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(filter(queries[i]), fanout[i]) << "no route file";

  // The route is built while all lexicons exist, so it still lists segment 0 after lex(0) is
  // deleted below.
  ASSERT_TRUE(build_bm25_route_index(db(), "t").is_ok());
  // The route answers without the lexicons: segment 0 is found even with its lexicon gone.
  ASSERT_TRUE(util::remove_file(lex(0)).is_ok());
  auto caches = storage::StorageCaches::create(4, 1 << 20);
  EXPECT_EQ(filter("apple"), (Segments{0, 2}));
  // The route gives the same answer when it is read through the cache.
  EXPECT_EQ(filter("apple", 4, caches.get()), (Segments{0, 2}));
  // Routed nowhere: the lexicon scan decides, visiting the segment whose lexicon is lost.
  EXPECT_EQ(filter("zebra"), (Segments{0}));

  const std::string route = table_bm25_route_path(db(), "t");
  write_text(route, "garbage");
  EXPECT_EQ(filter("apple"), (Segments{0, 2}));  // damaged route: lexicon scan, segment 0 still visited
}

// Route at time 2000, lexicons at 1000. A new lexicon at 3000 is newer than the route, so the
// route is skipped and the lexicon scan finds segment 3. At 1500 the route is newer again and is
// followed, and it does not list segment 3.
TEST_F(SegmentBm25Test, RouteOlderThanALexiconIsNotFollowed) {
  set_query_mode(storage::QueryMode::Routed);
  ASSERT_TRUE(build_bm25_route_index(db(), "t").is_ok());
  set_mtime(table_bm25_route_path(db(), "t"), 2000);
  for (size_t i = 0; i < names_.size(); ++i) set_mtime(lex(i), 1000);
  add_segment({"apple pie"});  // flushed after the route was built
  set_mtime(lex(3), 3000);
  EXPECT_EQ(filter("apple"), (Segments{0, 2, 3}));
  set_mtime(lex(3), 1500);  // as if the route had been rebuilt afterwards
  EXPECT_EQ(filter("apple"), (Segments{0, 2}));
}

TEST_F(SegmentBm25Test, BuildRouteIndex) {
  TestDir empty;
  // An empty database builds without error and writes no route file.
  ASSERT_TRUE(build_bm25_route_index(empty.path(), "t").is_ok());
  EXPECT_FALSE(util::path_exists(table_bm25_route_path(empty.path(), "t")));

  // With lex(1) gone, only segments 0 and 2 feed the route, so date is absent and banana maps to
  // segment 0 alone.
  ASSERT_TRUE(util::remove_file(lex(1)).is_ok());
  ASSERT_TRUE(build_bm25_route_index(db(), "t").is_ok());
  const std::string bytes = *util::read_file(table_bm25_route_path(db(), "t"));
  auto view = sparse::Bm25RouteView::open(bytes);
  ASSERT_TRUE(view.is_ok());
  EXPECT_EQ(view->find_term("apple"), (Segments{0, 2}));
  EXPECT_EQ(view->find_term("banana"), (Segments{0}));
  EXPECT_FALSE(view->find_term("date").has_value());
  EXPECT_EQ(view->term_count(), 5u);  // apple banana cherry grape honey

  // A damaged lexicon makes the build fail, and the lexicon parser's message is passed on
  // unchanged.
  write_text(lex(2), "QLEX\x05");
  auto damaged = build_bm25_route_index(db(), "t");
  ASSERT_FALSE(damaged.is_ok());
  EXPECT_EQ(damaged.message(), sparse::Bm25LexiconView::parse("QLEX\x05").message());

  for (size_t i : {0, 2}) ASSERT_TRUE(util::remove_file(lex(i)).is_ok());
  // With no lexicons left, a route file is still written, and it holds zero terms.
  ASSERT_TRUE(build_bm25_route_index(db(), "t").is_ok());
  const std::string none = *util::read_file(table_bm25_route_path(db(), "t"));
  EXPECT_EQ(sparse::Bm25RouteView::open(none)->term_count(), 0u);
}

TEST_F(SegmentBm25Test, SearchesMatchTheReferenceWithAndWithoutCache) {
  auto caches = storage::StorageCaches::create(4, 1 << 20);
  for (const char* q : {"apple", "apple banana", "honey grape", "zebra"}) {
    for (size_t i = 0; i < names_.size(); ++i) {
      const auto expected = reference(i, q, 10);
      // The query is scored from the file path with no cache, then looked up by manifest index
      // through the cache; both must equal the reference.
      auto plain = search_segment_bm25_at_path(bin(i), q, 10, nullptr, sparse::TokenizerKind::kAscii);
      ASSERT_TRUE(plain.is_ok()) << plain.message();
      EXPECT_EQ(*plain, expected) << q << " segment " << i;
      auto cached = search_segment_bm25_sidecar(db(), "t", static_cast<uint32_t>(i), q, 10, caches.get());
      ASSERT_TRUE(cached.is_ok());
      EXPECT_EQ(*cached, expected);
    }
  }
  // With k = 1, id 1, which holds apple twice, ranks above id 0.
  EXPECT_EQ(search_segment_bm25_at_path(bin(0), "apple", 1, nullptr, sparse::TokenizerKind::kAscii)->ids, (std::vector<uint64_t>{1}));
  // Index 3 is past the three segments in the manifest, and the result is empty rather than an
  // error.
  EXPECT_TRUE(search_segment_bm25_sidecar(db(), "t", 3, "apple", 10, nullptr)->empty());  // past the manifest
  EXPECT_TRUE(search_segment_bm25_sidecar(db(), "missing", 0, "apple", 10, nullptr)->empty());
  EXPECT_TRUE(search_segment_bm25_at_path(bin(0) + ".gone", "apple", 10, caches.get(), sparse::TokenizerKind::kAscii)->empty());
}

TEST_F(SegmentBm25Test, CacheLookupsCountHitsAndMisses) {
  auto caches = storage::StorageCaches::create(4, 1 << 20);
  const auto& cache = caches->segment_bm25.value;
  // The first search loads the segment into the cache and counts a miss.
  ASSERT_TRUE(search_segment_bm25_at_path(bin(1), "banana", 5, caches.get(), sparse::TokenizerKind::kAscii).is_ok());
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 0u);
  ASSERT_TRUE(search_segment_bm25_at_path(bin(1), "banana", 5, caches.get(), sparse::TokenizerKind::kAscii).is_ok());
  EXPECT_EQ(cache.misses(), 1u);  // the second search found it through the read-locked lookup,
  EXPECT_EQ(cache.hits(), 1u);    // and that lookup counts its hit
  EXPECT_EQ(cache.len(), 1u);
}

TEST_F(SegmentBm25Test, DamagedSidecarIsReported) {
  write_text(bin(2), "not a qbm3 file");
  const std::string expected = "invalid BM25 sidecar at " + bin(2) +
                               " (expected QBM3): invalid BM25 sidecar (expected QBM3); re-run: quelmar-ingest resume";
  auto caches = storage::StorageCaches::create(4, 1 << 20);
  // The same message comes back with and without the cache, and the failed load leaves no cache
  // entry.
  for (storage::StorageCaches* c : {static_cast<storage::StorageCaches*>(nullptr), caches.get()}) {
    auto r = search_segment_bm25_at_path(bin(2), "apple", 5, c, sparse::TokenizerKind::kAscii);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.message(), expected);
  }
  EXPECT_EQ(caches->segment_bm25.value.len(), 0u);
  // Truncated after the magic: the meta parser's message is carried.
  write_text(bin(2), "QBM3\x02");
  auto truncated = search_segment_bm25_at_path(bin(2), "apple", 5, nullptr, sparse::TokenizerKind::kAscii);
  ASSERT_FALSE(truncated.is_ok());
  EXPECT_EQ(truncated.message().rfind("invalid BM25 sidecar at " + bin(2) + " (expected QBM3): ", 0), 0u);
}

// Eight threads run 50 rounds over 3 queries and 3 segments each, comparing against results
// computed beforehand in the same e order. Each thread counts into its own slot, so the counters
// need no locking.
TEST_F(SegmentBm25Test, ConcurrentCachedSearchesAgree) {
  auto caches = storage::StorageCaches::create(4, 1 << 20);
  const std::vector<std::string> queries = {"apple", "banana", "honey apple"};
  std::vector<core::CandidateSet> expected;
  for (const auto& q : queries)
    for (size_t i = 0; i < names_.size(); ++i) expected.push_back(reference(i, q, 10));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        size_t e = 0;
        for (const auto& q : queries) {
          for (size_t i = 0; i < names_.size(); ++i, ++e) {
            auto r = search_segment_bm25_at_path(bin(i), q, 10, caches.get(), sparse::TokenizerKind::kAscii);
            if (!r.is_ok() || !(*r == expected[e])) ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  // Each segment is loaded once: a thread that lost the race finds it under the write lock.
  EXPECT_EQ(caches->segment_bm25.value.misses(), 3u);
  EXPECT_EQ(caches->segment_bm25.value.len(), 3u);
}

}  // namespace
}  // namespace quelmar::persist
