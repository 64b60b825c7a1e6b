/*
 * Tests reopening tables from disk with load_table and load_all, and the log replays that run
 * beneath them. LoadTest's SetUp commits two batches into original_ and onto disk as two segments,
 * four rows in all. Each LoadTest case then damages or removes a file, loads into a fresh
 * CorpusStore, and checks that BM25 answers match the in-memory original exactly. ReplayTest
 * builds disk states by hand instead: segment files with no manifest entry, plus flush or
 * compaction log records. It then calls replay_flush_wal, replay_compaction_wal or
 * rebuild_segment_id_ranges directly and reads the manifest back.
 */
#include "quelmar/persist/table_load.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/tables.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

// Skipping compaction keeps each add_and_flush as its own segment, so the tests can name
// seg_00001.parquet and seg_00002.parquet and damage one of them.
const core::IngestFlags kNoCompaction{.skip_compaction = true};

// A corpus without table "t" gives an empty candidate set instead of dereferencing null, so a
// failed reopen shows up as differing answers rather than a crash.
core::CandidateSet bm25(const index::CorpusStore& corpus, std::string_view query) {
  const index::TableCorpus* t = corpus.table("t");
  return t == nullptr ? core::CandidateSet{} : sparse::bm25_search(t->bm25(), query, 10);
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first batch becomes three rows, only the first with metadata and only two with
    // embeddings; the second add below becomes one more row. That makes 3 + 1 = 4 rows in two
    // segments, the counts the tests expect.
    ASSERT_TRUE(add_and_flush(db(), "t", original_,
                              {ingest("the quick brown fox", std::vector<float>{1, 0}, {{"k", "a"}}),
                               ingest("a lazy dog", std::vector<float>{0, 1}), ingest("quick quick dog")},
                              kNoCompaction)
                    .is_ok());
    ASSERT_TRUE(add_and_flush(db(), "t", original_, {ingest("brown dog naps", std::vector<float>{1, 1})}, kNoCompaction)
                    .is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  util::Result<uint64_t> load(index::CorpusStore& corpus, storage::StorageCaches* caches = nullptr) {
    return load_table(db(), "t", corpus, 4, caches);
  }
  // The queries cover single terms, a two-term query, a term found only in the second segment
  // ("naps") and a term in no document. Scores are compared exactly, so any change in corpus
  // statistics after a reload would show here.
  void expect_same_answers(const index::CorpusStore& reopened) {
    for (const char* q : {"quick", "dog", "brown fox", "naps", "absent"}) {
      auto a = bm25(original_, q), b = bm25(reopened, q);
      EXPECT_EQ(a.ids, b.ids) << q;
      EXPECT_EQ(a.scores, b.scores) << q;
    }
  }
  TestDir dir_;
  index::CorpusStore original_;
};

TEST_F(LoadTest, ReopenGivesTheSameDocumentsAndAnswers) {
  storage::StorageCaches caches(8, 1 << 20);
  index::CorpusStore reopened;
  auto n = load(reopened, &caches);
  ASSERT_TRUE(n.is_ok()) << n.message();
  // The returned count is the rows loaded from both segments: 3 + 1 = 4.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(reopened.all_documents("t").size(), 4u);
  for (const auto& [id, doc] : original_.all_documents("t")) {
    auto got = reopened.documents_by_ids("t", {id});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.text, doc.text);
    EXPECT_EQ(got[0].second.metadata, doc.metadata);
    EXPECT_EQ(got[0].second.embedding, doc.embedding);
  }
  // The next id follows the highest loaded id, 3, so an add after reopening cannot reuse an id.
  EXPECT_EQ(reopened.next_id("t"), 4u);
  expect_same_answers(reopened);
}

TEST_F(LoadTest, SegmentSidecarsWinOverTheTableFile) {
  // The table-wide "bm25.bin" is not read when the segments have their sidecars: damage there is harmless.
  write_text(bm25_table_bin_path(db(), "t"), "garbage");
  index::CorpusStore reopened;
  // Equal answers despite the garbage show that the per-segment sidecars alone supplied the BM25
  // index.
  ASSERT_TRUE(load(reopened).is_ok());
  expect_same_answers(reopened);
}

TEST_F(LoadTest, MissingOrDamagedSegmentBm25SidecarIsRebuiltFromTheSegment) {
  // One segment's sidecar is overwritten and the other's is deleted, so a single load exercises
  // both repair paths.
  write_text(segment_bm25_bin_path(db(), "t", "seg_00001.parquet"), "QBM3 damaged");
  ASSERT_TRUE(util::remove_file(segment_bm25_bin_path(db(), "t", "seg_00002.parquet")).is_ok());
  index::CorpusStore reopened;
  ASSERT_TRUE(load(reopened).is_ok());
  expect_same_answers(reopened);
  index::CorpusStore third;  // the repaired files load as they are
  ASSERT_TRUE(load(third).is_ok());
  expect_same_answers(third);
  // The first load wrote the deleted sidecar back, which is what let the second load use the files
  // as they were.
  EXPECT_TRUE(util::path_exists(segment_bm25_bin_path(db(), "t", "seg_00002.parquet")));
}

TEST_F(LoadTest, DamagedVectorSidecarIsWrittenAgainFromTheSegment) {
  const std::string path = segment_vectors_bin_path(db(), "t", "seg_00001.parquet");
  write_text(path, "QVM1 nope");
  index::CorpusStore reopened;
  ASSERT_TRUE(load(reopened).is_ok());
  expect_same_answers(reopened);
  // The sidecar now parses to a value, so the load rewrote it from the segment's embeddings.
  EXPECT_TRUE(load_segment_vector_sidecar(db(), "t", "seg_00001.parquet", nullptr)->has_value());
}

TEST_F(LoadTest, MissingListedSegmentEndsTheLoadNamingIt) {
  // seg_00002.parquet stays listed in the manifest while its file is gone, so the load fails
  // rather than returning three rows.
  ASSERT_TRUE(util::remove_file(segment_path(db(), "t", "seg_00002.parquet")).is_ok());
  index::CorpusStore reopened;
  auto loaded = load(reopened);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_NE(loaded.message().find("seg_00002.parquet"), std::string::npos) << loaded.message();
}

TEST_F(LoadTest, SegmentOnlyCountsRowsWithoutLoadingDocuments) {
  // In segment-only mode the count still comes to 4 from the segments, while the table entry
  // exists with an empty document map.
  ASSERT_TRUE(mark_table_segment_only(db(), "t").is_ok());
  index::CorpusStore reopened;
  EXPECT_EQ(*load(reopened), 4u);
  ASSERT_NE(reopened.table("t"), nullptr);
  EXPECT_TRUE(reopened.table("t")->docs().empty());
}

TEST_F(LoadTest, LoadAllSumsTablesAndSkipsOtherDirectories) {
  // Table "u" adds one row (4 + 1 = 5). The plain directory and the stray file create no table and
  // add no rows.
  ASSERT_TRUE(add_and_flush(db(), "u", original_, {ingest("x")}, kNoCompaction).is_ok());
  ASSERT_TRUE(util::create_dir_all(util::join_path(db(), "not_a_table")).is_ok());
  write_text(util::join_path(db(), "stray_file"), "x");
  index::CorpusStore all;
  auto n = load_all(db(), all, 4, nullptr);
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(all.table("not_a_table"), nullptr);

  // Invalid JSON in u's manifest: without a damage map, one broken table fails the whole load_all.
  write_text(manifest_path(db(), "u"), "{oops");
  index::CorpusStore broken;
  EXPECT_FALSE(load_all(db(), broken, 4, nullptr).is_ok());
  // Asked to, the load goes on past the damaged table and records it, naming its file.
  DamagedTables damaged;
  index::CorpusStore rest;
  // 4 is t's rows alone; u contributes nothing and is kept out of the corpus.
  ASSERT_EQ(*load_all(db(), rest, 4, nullptr, &damaged), 4u);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_NE(damaged["u"].message.find(manifest_path(db(), "u")), std::string::npos) << damaged["u"].message;
  EXPECT_EQ(rest.table("u"), nullptr);
}

TEST(Load, MissingDatabaseLoadsNothingAndCreatesNothing) {
  TestDir dir;
  const std::string db = util::join_path(dir.path(), "nope");
  index::CorpusStore corpus;
  // A missing database is not an error: load_all and load_table both return 0, and load_all must
  // not create the directory.
  EXPECT_EQ(*load_all(db, corpus, 4, nullptr), 0u);
  EXPECT_FALSE(util::path_exists(db));
  EXPECT_EQ(*load_table(dir.path(), "t", corpus, 4, nullptr), 0u);
}

TEST(Load, ReloadTextsInsertsTextMetadataAndEmbedding) {
  TestDir dir;
  storage::ColumnarDoc d = columnar(7, "hello", std::vector<float>{1, 2});
  d.metadata = {{"k", "v"}};
  // The single document is stored under explicit id 7, so reload_table_texts_from_segments must
  // keep that id and set the next id to 8, one past it.
  ASSERT_TRUE(flush_batch_with_opts(dir.path(), "t", {d}, 7, core::IngestFlags::all_set()).is_ok());
  index::CorpusStore corpus;
  EXPECT_EQ(*reload_table_texts_from_segments(dir.path(), "t", corpus, 4), 1u);
  const auto& doc = corpus.table("t")->docs().at(7);
  EXPECT_EQ(doc.text, "hello");
  EXPECT_EQ(doc.metadata, d.metadata);
  EXPECT_EQ(doc.embedding, (std::vector<float>{1, 2}));
  EXPECT_EQ(corpus.next_id("t"), 8u);
}

class ReplayTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  // A segment file with no manifest entry, as an interrupted flush leaves it.
  void orphan_segment(const std::string& name, std::vector<storage::ColumnarDoc> docs) {
    // Only the segment file is written: no manifest entry, no sidecars and no log record, which
    // the tests add separately when they need them.
    ASSERT_TRUE(storage::write_segment_with_compression(segment_path(db(), "t", name), docs, std::nullopt, {}).is_ok());
  }
  TestDir dir_;
};

TEST_F(ReplayTest, FlushLogAddsBackLoggedSegmentsWithTheirSidecars) {
  ASSERT_TRUE(ensure_table_on_disk(db(), "t").is_ok());
  // Two rows, ids 0 and 1, with only the first embedded, so the vector sidecar replay writes
  // covers a segment that is partly embedded.
  orphan_segment("seg_00001.parquet", {columnar(0, "alpha", std::vector<float>{1}), columnar(1, "beta")});
  ASSERT_TRUE(storage::append_flush(db(), "t", "seg_00001.parquet", 0, 2, true).is_ok());
  ASSERT_TRUE(storage::append_flush(db(), "t", "seg_00009.parquet", 2, 5, true).is_ok());  // file never written

  // Replay lists only logged segments whose file exists, so seg_00009's record adds nothing and
  // the count is 1.
  auto added = replay_flush_wal(db(), "t");
  ASSERT_TRUE(added.is_ok()) << added.message();
  EXPECT_EQ(*added, 1u);
  auto m = must_load_manifest(db(), "t");
  EXPECT_EQ(m.segments, (std::vector<std::string>{"seg_00001.parquet"}));
  // The manifest figures come from the segment's rows: ids 0 and 1 give min 0, max 1 and two rows.
  EXPECT_EQ(m.segment_meta[0].min_id, 0u);
  EXPECT_EQ(m.segment_meta[0].max_id, 1u);
  EXPECT_EQ(m.segment_meta[0].row_count, 2u);
  // Replay also writes the new segment's BM25, lexicon and vector sidecars.
  EXPECT_TRUE(util::path_exists(segment_bm25_bin_path(db(), "t", "seg_00001.parquet")));
  EXPECT_TRUE(util::path_exists(segment_bm25_lex_path(db(), "t", "seg_00001.parquet")));
  EXPECT_TRUE(util::path_exists(segment_vectors_bin_path(db(), "t", "seg_00001.parquet")));
  // The record of the missing file keeps the log alive.
  EXPECT_TRUE(util::path_exists(storage::flush_log_path(db(), "t")));
  // A second replay finds seg_00001 already listed and adds nothing.
  EXPECT_EQ(*replay_flush_wal(db(), "t"), 0u);

  // Once every logged segment is listed, the log is checkpointed away.
  ASSERT_TRUE(storage::truncate_flushes(db(), "t").is_ok());
  // After truncation, the log holds only a segment the manifest already lists.
  ASSERT_TRUE(storage::append_flush(db(), "t", "seg_00001.parquet", 0, 2, true).is_ok());
  EXPECT_EQ(*replay_flush_wal(db(), "t"), 0u);
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db(), "t")));
  EXPECT_TRUE(util::path_exists(storage::checkpoint_path(db(), "t")));
}

TEST_F(ReplayTest, FlushLogStartsAManifestWhenThereIsNone) {
  orphan_segment("seg_00001.parquet", {columnar(0, "alpha")});
  ASSERT_TRUE(storage::append_flush(db(), "t", "seg_00001.parquet", 0, 1, true).is_ok());
  index::CorpusStore corpus;
  // With no manifest at all, load_table replays the flush log into a new manifest and loads the
  // one orphan row.
  EXPECT_EQ(*load_table(db(), "t", corpus, 4, nullptr), 1u);
}

TEST_F(ReplayTest, DamagedFlushLogStopsTheLoad) {
  ASSERT_TRUE(ensure_table_on_disk(db(), "t").is_ok());
  // A flush log that cannot be parsed fails the load instead of being skipped.
  write_text(storage::flush_log_path(db(), "t"), "not json\n");
  index::CorpusStore corpus;
  EXPECT_FALSE(load_table(db(), "t", corpus, 4, nullptr).is_ok());
}

TEST_F(ReplayTest, CompactionLogReappliesMerges) {
  ASSERT_TRUE(ensure_table_on_disk(db(), "t").is_ok());
  auto m = must_load_manifest(db(), "t");
  m.push_segment_meta({.file = "seg_00001.parquet", .min_id = 0, .max_id = 0});  // merged away, file gone
  m.push_segment_meta({.file = "seg_00002.parquet", .min_id = 1, .max_id = 1});  // still there
  ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  orphan_segment("seg_00002.parquet", {columnar(1, "b")});
  orphan_segment("seg_00003.parquet", {columnar(0, "a")});  // the merge output, never listed
  // The record removes seg_00001 and adds seg_00003 at tier 2, the state an interrupted merge
  // leaves behind.
  ASSERT_TRUE(storage::append_compaction(db(), "t", {"seg_00001.parquet"}, {"seg_00003.parquet"}, {2}).is_ok());

  auto changes = replay_compaction_wal(db(), "t");
  ASSERT_TRUE(changes.is_ok()) << changes.message();
  // Two changes: one segment dropped and one listed; the survivor keeps its place ahead of the new
  // output.
  EXPECT_EQ(*changes, 2u);
  m = must_load_manifest(db(), "t");
  EXPECT_EQ(m.segments, (std::vector<std::string>{"seg_00002.parquet", "seg_00003.parquet"}));
  EXPECT_EQ(m.segment_meta[1].tier, 2u);
  // Every listed file exists after the replay, so the compaction log is removed.
  EXPECT_FALSE(util::path_exists(storage::compaction_log_path(db(), "t")));

  // A listed segment whose file is missing (and not logged as removed) keeps the log.
  m.push_segment("seg_00007.parquet");
  ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  ASSERT_TRUE(storage::append_compaction(db(), "t", {}, {}, {}).is_ok());
  // The empty record changes nothing, and the listed seg_00007 with no file keeps the log on disk.
  EXPECT_EQ(*replay_compaction_wal(db(), "t"), 0u);
  EXPECT_TRUE(util::path_exists(storage::compaction_log_path(db(), "t")));
}

TEST_F(ReplayTest, IdRangesFromTheLogOrFromTheFiles) {
  // Two flushes hold ids 5..6 and 7, giving two segments to zero out below.
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(5, "a"), columnar(6, "b")}, 5, {core::IngestFlags{.unsynced_log = true}}).is_ok());
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(7, "c")}, 7, {core::IngestFlags{.unsynced_log = true}}).is_ok());
  auto m = must_load_manifest(db(), "t");
  m.segment_meta[0].min_id = m.segment_meta[0].max_id = 0;
  m.segment_meta[1].min_id = m.segment_meta[1].max_id = 0;
  ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());

  // While the flush log still holds both records, the ranges come back from it: 5..6 and 7..7.
  ASSERT_TRUE(rebuild_segment_id_ranges(db(), "t").is_ok());  // from the log
  m = must_load_manifest(db(), "t");
  EXPECT_EQ(m.segment_id_ranges, (std::vector<storage::SegmentIdRange>{{"seg_00001.parquet", 5, 6}, {"seg_00002.parquet", 7, 7}}));
  EXPECT_EQ(m.segment_meta[0].max_id, 6u);

  ASSERT_TRUE(storage::truncate_flushes(db(), "t").is_ok());
  m.segment_meta[0].min_id = 0;
  ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  // With the flush log truncated, the only source left is the segment files, which restore the
  // first segment's min_id of 5.
  ASSERT_TRUE(rebuild_segment_id_ranges(db(), "t").is_ok());  // from the files
  EXPECT_EQ(must_load_manifest(db(), "t").segment_meta[0].min_id, 5u);
  TestDir other;
  // A directory with no manifest succeeds and does nothing.
  EXPECT_TRUE(rebuild_segment_id_ranges(other.path(), "t").is_ok());  // no manifest: nothing
}

}  // namespace
}  // namespace quelmar::persist
