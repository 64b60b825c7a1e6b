// Commits held by the documents log, with the checkpoint that writes them out stopped after each of its
// steps (what a crash at that instant leaves on disk), then a reopen: every logged document is there
// exactly once, and the log no longer holds what the manifest covers.
#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/storage/doc_log.h"
#include "quelmar/storage/tombstones.h"

namespace quelmar::persist {
namespace {

// Where the checkpoint stopped: nothing of it, after one of its steps, or complete (log cut).
enum class Stop { NoCheckpoint, Segment, Sidecars, Manifest, Cut };

class LoggedCrashTest : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override {
    // Acknowledged and checkpointed long ago: ids 0..2 in a segment.
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(0, "alpha"), columnar(1, "beta"), columnar(2, "gamma")}, 0, {})
                    .is_ok());
  }
  // Acknowledged commits: their records are in the log.
  void log_commits(const std::vector<storage::DocLogRecord>& records) {
    auto log = storage::DocLog::open(db(), "t", 0);
    ASSERT_TRUE(log.is_ok()) << log.message();
    for (const auto& r : records) ASSERT_TRUE((*log)->append(r.seq, storage::encode_doc_log_record(r)).is_ok());
  }
  void checkpoint_until(Stop stop, const std::vector<storage::ColumnarDoc>& docs, uint64_t seq) {
    if (stop == Stop::NoCheckpoint) return;
    const LoggedSegmentStep last = stop == Stop::Segment    ? LoggedSegmentStep::Segment
                                   : stop == Stop::Sidecars ? LoggedSegmentStep::Sidecars
                                                            : LoggedSegmentStep::Manifest;
    ASSERT_TRUE(write_logged_segment(db(), "t", docs, seq, last).is_ok());
    if (stop == Stop::Cut) ASSERT_TRUE(storage::cut_doc_log(db(), "t").is_ok());
  }
  uint64_t reopen(index::CorpusStore& corpus) {
    auto n = load_table(db(), "t", corpus, 4, nullptr);
    EXPECT_TRUE(n.is_ok()) << n.message();
    return n.is_ok() ? *n : 0;
  }
  const std::string& db() const { return dir_.path(); }
  TestDir dir_;
};

storage::DocLogRecord logged(uint64_t seq, uint64_t first_id, std::vector<std::string> texts,
                             std::vector<uint64_t> deleted = {}) {
  storage::DocLogRecord r{seq, first_id, {}, {}, std::move(deleted)};
  for (auto& t : texts) r.docs.push_back(ingest(std::move(t)));
  return r;
}

TEST_P(LoggedCrashTest, EveryLoggedDocumentIsThereOnce) {
  log_commits({logged(1, 3, {"delta", "epsilon"}), logged(2, 5, {"zeta"})});
  checkpoint_until(GetParam(), {columnar(3, "delta"), columnar(4, "epsilon"), columnar(5, "zeta")}, 2);

  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    index::CorpusStore corpus;
    EXPECT_EQ(reopen(corpus), 6u);
    const index::TableCorpus* t = corpus.table("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sparse::bm25_search(t->bm25(), "delta", 10).ids, (std::vector<uint64_t>{3}));
    EXPECT_EQ(sparse::bm25_search(t->bm25(), "zeta", 10).ids, (std::vector<uint64_t>{5}));
    index::CorpusStore empty;
    EXPECT_EQ(*table_row_count_on_disk(empty, db(), "t"), 6u);
    // The reopen wrote the records out: the manifest covers them and the log holds none.
    EXPECT_EQ(must_load_manifest(db(), "t").log_seq, 2u);
    EXPECT_TRUE(storage::read_doc_log(db(), "t")->records.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, LoggedCrashTest,
                         ::testing::Values(Stop::NoCheckpoint, Stop::Segment, Stop::Sidecars, Stop::Manifest, Stop::Cut));

TEST(LoggedReplayTest, LoggedDeletesAreTombstonedAndAcknowledgedRecordsSurviveATornTail) {
  TestDir dir;
  const std::string& db = dir.path();
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {columnar(0, "alpha"), columnar(1, "beta")}, 0, {}).is_ok());
  {
    auto log = storage::DocLog::open(db, "t", 0);
    ASSERT_TRUE(log.is_ok());
    const auto r1 = logged(1, 2, {"gamma"}, {1});
    ASSERT_TRUE((*log)->append(1, storage::encode_doc_log_record(r1)).is_ok());
  }
  const std::string torn = storage::encode_doc_log_record(logged(2, 3, {"never acknowledged"}));
  ASSERT_TRUE(util::append_file(storage::doc_log_path(db, "t"), torn.substr(0, torn.size() - 3), false).is_ok());
  index::CorpusStore corpus;
  auto n = load_table(db, "t", corpus, 4, nullptr);
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(*storage::read_tombstones(db, "t"), (storage::TombstoneSet{1}));
  EXPECT_EQ(corpus.table("t")->docs().count(3), 0u);
  EXPECT_EQ(*util::read_file(storage::doc_log_path(db, "t")), storage::doc_log_header());
}

TEST(LoggedReplayTest, ADamagedRecordFailsTheLoadNamingTheLog) {
  TestDir dir;
  const std::string& db = dir.path();
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {columnar(0, "alpha")}, 0, {}).is_ok());
  std::string bytes = storage::doc_log_header() + storage::encode_doc_log_record(logged(1, 1, {"beta"})) +
                      storage::encode_doc_log_record(logged(2, 2, {"gamma"}));
  bytes[storage::doc_log_header().size() + 12] ^= 0x40;
  write_text(storage::doc_log_path(db, "t"), bytes);
  index::CorpusStore corpus;
  auto n = load_table(db, "t", corpus, 4, nullptr);
  ASSERT_FALSE(n.is_ok());
  EXPECT_EQ(n.code(), util::ErrorCode::kCorruption);
  EXPECT_NE(n.message().find(storage::doc_log_path(db, "t")), std::string::npos) << n.message();
  // Nothing was written over the damage.
  EXPECT_EQ(*util::read_file(storage::doc_log_path(db, "t")), bytes);
}

}  // namespace
}  // namespace quelmar::persist
