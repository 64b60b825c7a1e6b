/*
 * Tests the bulk-load path, in which each batch is flushed disk-only with
 * `core::IngestFlags::all_set()` as its own segment and the sidecars are left for later.
 * `finalize_bulk_table_indexes` then builds those sidecars and either a segment route or a
 * table-wide BM25 index, checkpoints the log and records an index build status. The fixture owns
 * one table "t" in a temporary directory. Its `next_id_` hands ids out in order, so each batch
 * starts where the previous one ended. Other tests cover log-only finalization, the next id read
 * from disk, failure status, and compaction after a load.
 */
#include "quelmar/persist/bulk_ingest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "persist_fixture.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_bm25_search.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

// Combines seconds and nanoseconds so that two writes within the same second still differ. If stat
// fails, the zero-initialised struct makes this return 0 after the failed expectation.
int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A table written the way a bulk load writes it: one segment per batch, no sidecars, unsynced log.
class BulkFinalizeTest : public ::testing::Test {
 protected:
  // Each inner vector becomes one flush and so one segment. The ids advance by the count each
  // flush returns, so `{{"a","b"},{"c"}}` gets ids 0 and 1 and then 2. An ASSERT failure returns
  // only from this helper, not from the calling test.
  void write_batches(const std::vector<std::vector<std::string>>& batches, bool segment_only = true) {
    if (segment_only) {
      ASSERT_TRUE(mark_table_segment_only(db(), "t").is_ok());
    }
    for (const auto& texts : batches) {
      std::vector<core::IngestDoc> docs;
      for (const auto& t : texts) docs.push_back(ingest(t));
      auto n = flush_ingest_batch_disk_only(db(), "t", next_id_, docs, core::IngestFlags::all_set());
      ASSERT_TRUE(n.is_ok()) << n.message();
      next_id_ += *n;
    }
  }
  const std::string& db() const { return dir_.path(); }
  // The segment names come back in the order the manifest lists them, and the tests index into
  // that order.
  std::vector<std::string> segment_names() { return must_load_manifest(db(), "t").segments; }

  TestDir dir_;
  uint64_t next_id_ = 0;
  // `finalize_bulk_table_indexes` may load the table into this store; for a segment-only table it
  // must stay empty.
  index::CorpusStore corpus_;
};

TEST_F(BulkFinalizeTest, SegmentOnlyTableEndsReadyWithSidecarsAndRoute) {
  // The batch sizes 2, 1 and 3 give the segments ids 0–1, 2 and 3–5.
  write_batches({{"apple banana", "cherry"}, {"banana date"}, {"elder apple", "fig", "grape"}});
  // The bulk flags deferred the checkpoint, so the flush records are still in the log before
  // finalization.
  ASSERT_FALSE(storage::read_flushes(db(), "t")->empty());
  for (const auto& name : segment_names()) EXPECT_FALSE(util::path_exists(segment_bm25_bin_path(db(), "t", name)));

  ASSERT_TRUE(finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, false).is_ok());
  const auto status = read_index_build_status(db(), "t");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, IndexBuildState::Ready);
  const auto build = read_build_manifest(db(), "t");
  // There is one build record per segment, and every record must have its sparse part done.
  ASSERT_EQ(build.segments.size(), 3u);
  for (const auto& r : build.segments) EXPECT_TRUE(r.sparse_done) << r.segment;
  EXPECT_TRUE(util::path_exists(table_bm25_route_path(db(), "t")));
  EXPECT_EQ(*table_index_mode(db(), "t"), storage::ManifestIndexMode::SegmentOnly);
  EXPECT_TRUE(storage::read_flushes(db(), "t")->empty());  // the log was checkpointed
  EXPECT_EQ(corpus_.table("t"), nullptr);                   // nothing was loaded into memory

  const auto m = must_load_manifest(db(), "t");
  ASSERT_EQ(m.segment_id_ranges.size(), 3u);
  // The third segment holds the last three ids, 3..5, following from the batch sizes 2, 1 and 3.
  EXPECT_EQ(m.segment_id_ranges[2].min_id, 3u);
  EXPECT_EQ(m.segment_id_ranges[2].max_id, 5u);
  // Segment index 2 contains "elder apple", which got id 3; "apple banana" lives in segment 0 and
  // must not show up here.
  auto found = search_segment_bm25_sidecar(db(), "t", 2, "apple", 10, nullptr);
  ASSERT_TRUE(found.is_ok());
  EXPECT_EQ(found->ids, (std::vector<uint64_t>{3}));

  // A second finalization without new data rebuilds no BM25 sidecar.
  std::map<std::string, int64_t> before;
  // These mtimes are recorded before the second run; unchanged values afterwards prove that no
  // sidecar was rewritten.
  for (const auto& name : segment_names()) before[name] = mtime_ns(segment_bm25_bin_path(db(), "t", name));
  ASSERT_TRUE(finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, false).is_ok());
  for (const auto& [name, t] : before) EXPECT_EQ(mtime_ns(segment_bm25_bin_path(db(), "t", name)), t) << name;
  EXPECT_EQ(read_index_build_status(db(), "t")->state, IndexBuildState::Ready);
}

// Without segment-only mode, finalization builds the table-wide BM25 file instead of a route. With
// `table_level` false the store gets the index over 3 docs but no texts; with `table_level` true
// the texts come back too, and id 2 is the second batch's "banana date".
TEST_F(BulkFinalizeTest, MergedTableRestoresTheCorpus) {
  write_batches({{"apple banana", "cherry"}, {"banana date"}}, /*segment_only=*/false);
  ASSERT_TRUE(finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, /*table_level=*/false).is_ok());
  ASSERT_NE(corpus_.table("t"), nullptr);
  EXPECT_EQ(corpus_.table("t")->bm25().doc_count(), 3u);
  EXPECT_TRUE(corpus_.table("t")->docs().empty());
  EXPECT_TRUE(util::path_exists(bm25_table_bin_path(db(), "t")));
  EXPECT_FALSE(util::path_exists(table_bm25_route_path(db(), "t")));

  // A fresh store ensures the second call loads from disk rather than reusing `corpus_`.
  index::CorpusStore with_texts;
  ASSERT_TRUE(finalize_bulk_table_indexes(db(), "t", with_texts, 4, nullptr, /*table_level=*/true).is_ok());
  ASSERT_NE(with_texts.table("t"), nullptr);
  ASSERT_EQ(with_texts.table("t")->docs().size(), 3u);
  EXPECT_EQ(with_texts.table("t")->docs().at(2).text, "banana date");
  EXPECT_EQ(read_index_build_status(db(), "t")->state, IndexBuildState::Ready);
}

TEST_F(BulkFinalizeTest, FailureIsReportedTwice) {
  write_batches({{"apple"}, {"banana"}});
  // Overwriting the second segment with non-Parquet bytes makes the build fail partway through.
  // The status must then be Failed, carry the same message as the returned error and have no
  // phase.
  const std::string second = segment_path(db(), "t", segment_names()[1]);
  write_text(second, "not parquet");
  auto r = finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, false);
  ASSERT_FALSE(r.is_ok());
  const auto status = read_index_build_status(db(), "t");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, IndexBuildState::Failed);
  EXPECT_EQ(status->message, r.message());
  EXPECT_FALSE(status->phase.has_value());

  // A manifest that does not load fails before any status is written.
  ASSERT_TRUE(clear_index_build_status(db(), "t").is_ok());
  write_text(manifest_path(db(), "t"), "{");
  EXPECT_FALSE(finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, false).is_ok());
  EXPECT_FALSE(read_index_build_status(db(), "t").has_value());
}

// The return value says whether anything was checkpointed: false for a missing table, true after
// bulk batches, and false again once the log is empty.
TEST_F(BulkFinalizeTest, WalFinalization) {
  EXPECT_FALSE(*finalize_bulk_wal(db(), "t"));  // no table: nothing to checkpoint
  write_batches({{"apple"}, {"banana"}});
  EXPECT_TRUE(*finalize_bulk_wal(db(), "t"));
  EXPECT_TRUE(storage::read_flushes(db(), "t")->empty());
  EXPECT_FALSE(*finalize_bulk_wal(db(), "t"));  // nothing logged any more
}

// The next id on disk is the largest stored id plus one, not a row count. After ids 100 and 7 are
// written, it is 101.
TEST_F(BulkFinalizeTest, NextIdOnDisk) {
  EXPECT_EQ(*table_next_id_on_disk(db(), "t"), 0u);
  write_batches({{"a", "b"}, {"c"}});
  EXPECT_EQ(*table_next_id_on_disk(db(), "t"), 3u);
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(100, "far"), columnar(7, "near")}, 3,
                                    core::IngestFlags::all_set())
                  .is_ok());
  EXPECT_EQ(*table_next_id_on_disk(db(), "t"), 101u);
}

// Five batches make five tier-0 segments. The manifest is switched to Routed before compaction so
// that the route must be rebuilt.
TEST_F(BulkFinalizeTest, CompactionAfterLoadRebuildsTheRoute) {
  write_batches({{"apple one"}, {"banana two"}, {"cherry three"}, {"apple four"}, {"date five"}});
  ASSERT_TRUE(finalize_bulk_table_indexes(db(), "t", corpus_, 4, nullptr, false).is_ok());
  auto m = must_load_manifest(db(), "t");
  m.query_mode = storage::QueryMode::Routed;
  ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());

  ASSERT_TRUE(compact_after_bulk_load(db(), "t", corpus_, storage::CompactPolicy{}, nullptr).is_ok());
  // Four tier-0 segments merge into one tier-1 segment; the narrow passes find no two of a tier.
  const auto names = segment_names();
  ASSERT_EQ(names.size(), 2u);
  storage::CompactPolicy narrow;
  narrow.min_merge = narrow.tier_threshold = 2;
  EXPECT_EQ(storage::compact_table_segments(db(), "t", narrow, storage::CompactMode::Requested)->merges, 0u);

  // The route describes the new list: it was written after every lexicon and agrees with the lexicons.
  const int64_t route_time = mtime_ns(table_bm25_route_path(db(), "t"));
  // The route must be at least as new as every lexicon, or it could describe the segment list from
  // before the merge.
  for (const auto& name : names) EXPECT_GE(route_time, mtime_ns(segment_bm25_lex_path(db(), "t", name)));
  for (const char* q : {"apple", "date", "five"}) {
    std::vector<uint32_t> expected;
    // The expected indices are the segments whose own sidecar finds the query. The route filter
    // must return exactly those; for example, only the segment holding "date five" matches "five".
    for (uint32_t i = 0; i < names.size(); ++i) {
      if (!search_segment_bm25_sidecar(db(), "t", i, q, 10, nullptr)->empty()) expected.push_back(i);
    }
    EXPECT_EQ(*filter_bm25_segment_indices(db(), "t", 4, q, nullptr), expected) << q;
  }
}

}  // namespace
}  // namespace quelmar::persist
