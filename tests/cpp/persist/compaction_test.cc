/*
 * Tests segment compaction. This covers the automatic merge once four tier-0 segments exist and
 * full compaction through `compact_table`. The checks are on what must hold afterwards: the merged
 * segment's id range, removal of the old segments' sidecars and cache entries, retired logs, a
 * Ready build record, physical removal of tombstoned rows, and identical search results after a
 * reopen through `load_table`. Crash-like cases check that missing sidecars of a merged segment
 * are rebuilt on load. They also check that stale sidecars under the merged name are not reused,
 * and that an owed index build stays owed.
 */
#include "quelmar/persist/table_compaction.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/deletes.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

// Returns the top 20 BM25 ids for the query on table "t". A table that is not loaded yields an
// empty list rather than a failure.
std::vector<uint64_t> bm25_ids(const index::CorpusStore& corpus, std::string_view query) {
  const index::TableCorpus* t = corpus.table("t");
  return t == nullptr ? std::vector<uint64_t>{} : sparse::bm25_search(t->bm25(), query, 20).ids;
}

class CompactionTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  // Four single-batch flushes: the fourth tier-0 segment triggers the automatic merge.
  void four_flushes(storage::StorageCaches* caches = nullptr) {
    for (int b = 0; b < 4; ++b) {
      std::vector<core::IngestDoc> docs;
      for (int i = 0; i < 3; ++i) {
        // Because ids start at 0 and follow batch order, x equals the doc's id: for b=2, i=1 it
        // gives 7, which the embedding check below relies on.
        const float x = static_cast<float>(b * 3 + i);
        docs.push_back(ingest("batch" + std::to_string(b) + " common word" + std::to_string(i), std::vector<float>{x, 1}));
      }
      ASSERT_TRUE(add_and_flush(db(), "t", corpus_, std::move(docs), {}, caches).is_ok());
    }
  }
  TestDir dir_;
  index::CorpusStore corpus_;
};

TEST_F(CompactionTest, FourthFlushMergesAndCleansUp) {
  storage::StorageCaches caches(8, 1 << 20);
  four_flushes(&caches);
  auto m = must_load_manifest(db(), "t");
  // The four flushes used seg_00001 to seg_00004, and the merge wrote the next name, seg_00005, as
  // the only listed segment.
  ASSERT_EQ(m.segments, (std::vector<std::string>{"seg_00005.parquet"}));
  EXPECT_EQ(m.segment_meta[0].min_id, 0u);
  // The 12 documents with ids 0..11 all end up in the merged segment.
  EXPECT_EQ(m.segment_meta[0].max_id, 11u);
  EXPECT_GE(m.segment_meta[0].tier, 1u);
  for (int s = 1; s <= 4; ++s) {
    const std::string name = storage::segment_file_name(s);
    for (const auto& p : {segment_bm25_bin_path(db(), "t", name), segment_bm25_lex_path(db(), "t", name),
                          segment_vectors_bin_path(db(), "t", name), segment_quant_bin_path(db(), "t", name)})
      EXPECT_FALSE(util::path_exists(p)) << p;
    // The cache is keyed by segment path, so a merged-away segment must no longer be found there.
    EXPECT_EQ(caches.segments.get(segment_path(db(), "t", name)), nullptr);
  }
  for (const auto& p : {segment_bm25_bin_path(db(), "t", "seg_00005.parquet"),
                        segment_bm25_lex_path(db(), "t", "seg_00005.parquet"),
                        segment_vectors_bin_path(db(), "t", "seg_00005.parquet"),
                        segment_quant_bin_path(db(), "t", "seg_00005.parquet")})
    EXPECT_TRUE(util::path_exists(p)) << p;
  EXPECT_FALSE(util::path_exists(storage::compaction_log_path(db(), "t")));
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db(), "t")));
  EXPECT_EQ(read_index_build_status(db(), "t")->state, IndexBuildState::Ready);
  ASSERT_NE(read_build_manifest(db(), "t").find("seg_00005.parquet"), nullptr);

  index::CorpusStore reopened;
  // A cold reload must find all 12 rows and rank "common" the same as the in-memory corpus did.
  EXPECT_EQ(*load_table(db(), "t", reopened, 4, nullptr), 12u);
  EXPECT_EQ(bm25_ids(reopened, "common"), bm25_ids(corpus_, "common"));
  EXPECT_EQ(bm25_ids(reopened, "batch2"), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(reopened.table("t")->docs().at(7).embedding, (std::vector<float>{7, 1}));
}

TEST_F(CompactionTest, NoTriggerNoMerge) {
  core::IngestFlags flags;
  // Three flushes with default flags stay below the four-segment trigger, so
  // `maybe_compact_after_flush` reports an empty optional. A directory with no table gives the
  // same result.
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(add_and_flush(db(), "t", corpus_, {ingest("x")}, flags).is_ok());
  auto r = maybe_compact_after_flush(db(), "t", corpus_, nullptr);
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(must_load_manifest(db(), "t").segments.size(), 3u);
  TestDir other;
  EXPECT_FALSE(maybe_compact_after_flush(other.path(), "t", corpus_, nullptr)->has_value());
}

TEST_F(CompactionTest, FullCompactionWithoutCorpusDropsDeletedRows) {
  const core::IngestFlags no_auto{.skip_compaction = true};
  for (int b = 0; b < 3; ++b) {
    // With compaction skipped, batch `b` gets ids 2b and 2b+1, so "doc b" sits at ids 1, 3 and 5.
    ASSERT_TRUE(add_and_flush(db(), "t", corpus_, {ingest("doc a" + std::to_string(b)), ingest("doc b")}, no_auto).is_ok());
  }
  // Deleting ids 1 and 4 leaves ids 0, 2, 3 and 5, which are the 4 rows expected after the merge.
  ASSERT_EQ(*add_tombstones(db(), "t", {1, 4}), 2u);
  // With the table-wide BM25 file removed and no corpus passed, compaction must rebuild the file
  // from a freshly loaded corpus.
  ASSERT_TRUE(util::remove_file(bm25_table_bin_path(db(), "t")).is_ok());
  auto report = compact_table(db(), "t", nullptr, storage::CompactMode::Full, storage::CompactPolicy{}, nullptr);
  ASSERT_TRUE(report.is_ok()) << report.message();
  EXPECT_EQ(report->merges, 1u);
  EXPECT_EQ(report->segments_before, 3u);
  EXPECT_EQ(report->segments_after, 1u);
  EXPECT_TRUE(util::path_exists(bm25_table_bin_path(db(), "t")));  // saved from a freshly loaded corpus
  EXPECT_TRUE(storage::load_tombstones(db(), "t").empty());

  index::CorpusStore reopened;
  EXPECT_EQ(*load_table(db(), "t", reopened, 4, nullptr), 4u);
  EXPECT_EQ(bm25_ids(reopened, "b"), (std::vector<uint64_t>{3, 5}));
  auto m = must_load_manifest(db(), "t");
  EXPECT_EQ(m.segment_meta[0].row_count, 4u);
  EXPECT_EQ(m.segment_id_ranges[0].min_id, 0u);
  // The id range is still 0..5 even though rows 1 and 4 were dropped, because 0 and 5 both
  // survive.
  EXPECT_EQ(m.segment_id_ranges[0].max_id, 5u);
}

TEST_F(CompactionTest, InterruptedMergeLosesNoSearchableDocuments) {
  four_flushes();
  // A crash between the merge's manifest commit and the sidecar rebuild leaves the merged segment
  // without its BM25 sidecar.
  for (const auto& p : {segment_bm25_bin_path(db(), "t", "seg_00005.parquet"),
                        segment_bm25_lex_path(db(), "t", "seg_00005.parquet")})
    ASSERT_TRUE(util::remove_file(p).is_ok());
  index::CorpusStore merged;
  ASSERT_TRUE(load_table(db(), "t", merged, 4, nullptr).is_ok());
  // `load_table` must notice the merged segment's missing BM25 files and rebuild them, so all 12
  // documents stay findable by "common".
  EXPECT_EQ(bm25_ids(merged, "common").size(), 12u);
  EXPECT_TRUE(util::path_exists(segment_bm25_bin_path(db(), "t", "seg_00005.parquet")));

  // The same for a segment-only table whose index build had completed.
  ASSERT_TRUE(util::remove_file(segment_bm25_bin_path(db(), "t", "seg_00005.parquet")).is_ok());
  ASSERT_TRUE(mark_table_segment_only(db(), "t").is_ok());
  index::CorpusStore segment_only;
  EXPECT_EQ(*load_table(db(), "t", segment_only, 4, nullptr), 12u);
  EXPECT_TRUE(util::path_exists(segment_bm25_bin_path(db(), "t", "seg_00005.parquet")));
}

TEST_F(CompactionTest, StaleSidecarsUnderTheMergedNameNeverPassForItsOwn) {
  const core::IngestFlags no_auto{.skip_compaction = true};
  for (int b = 0; b < 3; ++b) {
    ASSERT_TRUE(add_and_flush(db(), "t", corpus_, {ingest("doc a" + std::to_string(b)), ingest("doc b")}, no_auto).is_ok());
  }
  // An interrupted write left sidecars under the next unlisted name, describing other documents.
  const std::string next = "seg_00004.parquet";
  // seg_00001's sidecars cover only ids 0 and 1. Copied under seg_00004, the name the merge will
  // take, they would give 2 hits instead of 6 if they were reused.
  for (const auto& [from, to] : {std::pair{segment_bm25_bin_path(db(), "t", "seg_00001.parquet"), segment_bm25_bin_path(db(), "t", next)},
                                 std::pair{segment_bm25_lex_path(db(), "t", "seg_00001.parquet"), segment_bm25_lex_path(db(), "t", next)}}) {
    ASSERT_TRUE(util::replace_file(to, *util::read_file(from), "tmp").is_ok());
  }
  auto report = compact_table(db(), "t", nullptr, storage::CompactMode::Full, storage::CompactPolicy{}, nullptr);
  ASSERT_TRUE(report.is_ok()) << report.message();
  // The report must show exactly one added segment, seg_00004, whose sidecars are the ones the
  // merge built.
  ASSERT_EQ(report->added, std::vector<std::string>{next});
  EXPECT_EQ(read_index_build_status(db(), "t")->state, IndexBuildState::Ready);
  index::CorpusStore reopened;
  ASSERT_TRUE(load_table(db(), "t", reopened, 4, nullptr).is_ok());
  EXPECT_EQ(bm25_ids(reopened, "doc").size(), 6u);
}

TEST_F(CompactionTest, BuildOwedBeforeACompactionIsStillOwedAfterIt) {
  const core::IngestFlags no_auto{.skip_compaction = true};
  ASSERT_TRUE(add_and_flush(db(), "t", corpus_, {ingest("doc a")}, no_auto).is_ok());
  // The status stays Building through both passes. The first pass has one segment and so makes no
  // merge; the second, after one more flush, has two segments and makes one merge.
  ASSERT_TRUE(mark_index_building(db(), "t", IndexBuildPhase::SegmentBm25, 0, 0).is_ok());  // as a bulk load does
  for (const bool merges : {false, true}) {
    auto report = compact_table(db(), "t", nullptr, storage::CompactMode::Full, storage::CompactPolicy{}, nullptr);
    ASSERT_TRUE(report.is_ok()) << report.message();
    EXPECT_EQ(report->merges, merges ? 1u : 0u);
    EXPECT_EQ(read_index_build_status(db(), "t")->state, IndexBuildState::Building) << merges;
    ASSERT_TRUE(add_and_flush(db(), "t", corpus_, {ingest("doc b")}, no_auto).is_ok());
  }
  // Without a build owed, nothing to merge leaves no status behind.
  TestDir other;
  // In a separate table with no build owed, a compaction that merges nothing must not create a
  // status record.
  ASSERT_TRUE(add_and_flush(other.path(), "t", corpus_, {ingest("doc c")}, no_auto).is_ok());
  ASSERT_TRUE(compact_table(other.path(), "t", nullptr, storage::CompactMode::Full, storage::CompactPolicy{}, nullptr).is_ok());
  EXPECT_FALSE(read_index_build_status(other.path(), "t").has_value());
}

}  // namespace
}  // namespace quelmar::persist
