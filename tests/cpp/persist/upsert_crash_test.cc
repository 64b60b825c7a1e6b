// An upsert (a batch that replaces stored documents) stopped after each step of its commit, as a crash at
// that instant leaves the files, then a reopen: the old document or the new one is live, never both and
// never neither.
#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/deletes.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

using detail::FlushStep;

storage::ColumnarDoc keyed(uint64_t id, const std::string& text, const std::string& url) {
  storage::ColumnarDoc d = columnar(id, text);
  d.metadata["url"] = url;
  return d;
}

class UpsertCrashTest : public ::testing::TestWithParam<FlushStep> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {keyed(0, "alpha", "a"), keyed(1, "beta", "b"), keyed(2, "gamma", "c")},
                                      0, {})
                    .is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  TestDir dir_;
};

TEST_P(UpsertCrashTest, ReopenSeesTheOldOrTheNewDocument) {
  const FlushStep last = GetParam();
  // Document 3 replaces document 1 (the same url).
  ASSERT_TRUE(detail::flush_batch_through(db(), "t", {keyed(3, "beta two", "b")}, 3, {}, last, {1}).is_ok());
  const bool committed = last >= FlushStep::LogRecord;

  index::CorpusStore corpus;
  auto loaded = load_table(db(), "t", corpus, 4, nullptr);
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  auto deleted = storage::read_tombstones(db(), "t");
  ASSERT_TRUE(deleted.is_ok()) << deleted.message();
  std::vector<uint64_t> live_b;
  const IdMetadataStatusCallback visit = [&](uint64_t id, const core::Metadata& m) {
    if (m.at("url") == "b" && deleted->count(id) == 0) live_b.push_back(id);
    return util::Status::ok();
  };
  auto st = scan_table_id_metadata(corpus, db(), "t", visit);
  ASSERT_TRUE(st.is_ok()) << st.message();
  EXPECT_EQ(live_b, committed ? std::vector<uint64_t>{3} : std::vector<uint64_t>{1});
  EXPECT_EQ(*table_row_count_on_disk(corpus, db(), "t"), 3u);
  // Replayed and retired: a later merge that purges the tombstone cannot bring the old document back.
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db(), "t")));
}

std::string step_name(const ::testing::TestParamInfo<FlushStep>& info) {
  static const char* const kNames[] = {"Segment", "Bm25Sidecar", "DenseSidecars", "LogRecord", "Manifest", "Tombstones"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UpsertCrashTest,
                         ::testing::Values(FlushStep::Segment, FlushStep::DenseSidecars, FlushStep::LogRecord,
                                           FlushStep::Manifest, FlushStep::Tombstones),
                         step_name);

// While a replacement is logged but its tombstones are not saved, no checkpoint may retire the log: the
// next add's checkpoint applies them first.
TEST(UpsertLog, ACheckpointAppliesLoggedReplacementsBeforeRetiringTheLog) {
  TestDir dir;
  const std::string db = dir.path();
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {keyed(0, "alpha", "a")}, 0, {}).is_ok());
  ASSERT_TRUE(detail::flush_batch_through(db, "t", {keyed(1, "alpha two", "a")}, 1, {}, FlushStep::Manifest, {0}).is_ok());
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {keyed(2, "gamma", "c")}, 2, {}).is_ok());
  EXPECT_EQ(*storage::read_tombstones(db, "t"), (storage::TombstoneSet{0}));
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db, "t")));
}

TEST(UpsertLog, FlushRecordsKeepTheirBytesWithoutReplacements) {
  EXPECT_EQ(storage::flush_record_line({"seg_00001.parquet", 4, 2, {}}),
            "{\"segment\":\"seg_00001.parquet\",\"since_id\":4,\"doc_count\":2}\n");
  const std::string line = storage::flush_record_line({"seg_00001.parquet", 4, 2, {7, 9}});
  auto parsed = storage::parse_flush_record(line);
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  EXPECT_EQ(parsed->replaces, (std::vector<uint64_t>{7, 9}));
  EXPECT_FALSE(storage::parse_flush_record(
                   "{\"doc_count\":2,\"segment\":\"s\",\"since_id\":4,\"replaces\":[-1]}")
                   .is_ok());
}

}  // namespace
}  // namespace quelmar::persist
