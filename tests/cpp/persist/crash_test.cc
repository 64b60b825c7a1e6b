// A flush stopped after each of its steps (what a crash at that instant leaves on disk), then a reopen:
// what an acknowledged flush wrote is always there, and the interrupted flush is either wholly visible
// (its log record made it) or not at all.
#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

using detail::FlushStep;

std::vector<float> vec(float x) { return {x, 1.0f - x}; }

struct Reopened {
  index::CorpusStore corpus;
  uint64_t loaded = 0;
};

std::unique_ptr<Reopened> reopen(const std::string& db) {
  auto r = std::make_unique<Reopened>();
  auto n = load_table(db, "t", r->corpus, 4, nullptr);
  EXPECT_TRUE(n.is_ok()) << n.message();
  r->loaded = n.is_ok() ? *n : 0;
  return r;
}

std::vector<uint64_t> bm25_ids(const index::CorpusStore& corpus, std::string_view query) {
  const index::TableCorpus* t = corpus.table("t");
  if (t == nullptr) return {};
  return sparse::bm25_search(t->bm25(), query, 10).ids;
}

class CrashTest : public ::testing::TestWithParam<FlushStep> {
 protected:
  void SetUp() override {
    // Acknowledged: a complete flush of ids 0..2.
    ASSERT_TRUE(flush_batch_with_opts(db(), "t",
                                      {columnar(0, "alpha", vec(0.1f)), columnar(1, "beta", vec(0.2f)),
                                       columnar(2, "gamma", vec(0.3f))},
                                      0, {})
                    .is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  TestDir dir_;
};

TEST_P(CrashTest, ReopenSeesAllOrNothingOfTheInterruptedFlush) {
  const FlushStep last = GetParam();
  ASSERT_TRUE(detail::flush_batch_through(db(), "t", {columnar(3, "delta", vec(0.4f)), columnar(4, "epsilon", vec(0.5f))},
                                          3, {}, last)
                  .is_ok());
  const bool committed = last >= FlushStep::LogRecord;

  auto r = reopen(db());
  const index::TableCorpus* t = r->corpus.table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(r->loaded, committed ? 5u : 3u);
  for (uint64_t id = 0; id < 3; ++id) {
    ASSERT_EQ(t->docs().count(id), 1u);
    EXPECT_EQ(t->docs().at(id).embedding, vec(0.1f * static_cast<float>(id + 1)));
  }
  EXPECT_EQ(bm25_ids(r->corpus, "beta"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(bm25_ids(r->corpus, "delta"), committed ? std::vector<uint64_t>{3} : std::vector<uint64_t>{});
  EXPECT_EQ(t->docs().count(4), committed ? 1u : 0u);
  if (committed) {
    EXPECT_EQ(t->docs().at(4).embedding, vec(0.5f));
  }

  // The same answer from disk alone: counts and fetches agree with the load.
  index::CorpusStore empty;
  EXPECT_EQ(*table_row_count_on_disk(empty, db(), "t"), committed ? 5u : 3u);
  auto fetched = fetch_documents_by_ids(empty, db(), "t", {4, 1}, nullptr);
  ASSERT_TRUE(fetched.is_ok()) << fetched.message();
  std::vector<uint64_t> fetched_ids;
  for (const auto& [id, doc] : *fetched) fetched_ids.push_back(id);
  EXPECT_EQ(fetched_ids, committed ? (std::vector<uint64_t>{1, 4}) : (std::vector<uint64_t>{1}));

  // The log is retired once the manifest lists the segment; otherwise nothing references the file.
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db(), "t")));

  // A second open finds the same state.
  auto again = reopen(db());
  EXPECT_EQ(again->loaded, r->loaded);
  EXPECT_EQ(bm25_ids(again->corpus, "delta"), bm25_ids(r->corpus, "delta"));
}

// Stopped before the log record: the interrupted flush is not committed and its name is free again.
class CrashBeforeLogTest : public CrashTest {};

TEST_P(CrashBeforeLogTest, NextFlushAfterTheCrashLeavesNoStaleSidecars) {
  const FlushStep last = GetParam();
  ASSERT_TRUE(detail::flush_batch_through(db(), "t", {columnar(3, "delta", vec(0.4f)), columnar(4, "epsilon", vec(0.5f))},
                                          3, {}, last)
                  .is_ok());
  // The engine restarts from id 3 and flushes other documents under the same segment name.
  auto name = flush_batch_with_opts(db(), "t", {columnar(3, "eta")}, 3, {});
  ASSERT_TRUE(name.is_ok());
  EXPECT_EQ(*name, "seg_00002.parquet");
  auto r = reopen(db());
  const index::TableCorpus* t = r->corpus.table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(r->loaded, 4u);
  EXPECT_EQ(t->docs().at(3).text, "eta");
  EXPECT_FALSE(t->docs().at(3).embedding.has_value());  // not the interrupted flush's vector
  EXPECT_TRUE(bm25_ids(r->corpus, "delta").empty());
  EXPECT_EQ(bm25_ids(r->corpus, "eta"), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(util::path_exists(segment_vectors_bin_path(db(), "t", "seg_00002.parquet")));
}

std::string step_name(const ::testing::TestParamInfo<FlushStep>& info) {
  static const char* const kNames[] = {"Segment", "Bm25Sidecar", "DenseSidecars", "LogRecord", "Manifest"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CrashTest,
                         ::testing::Values(FlushStep::Segment, FlushStep::Bm25Sidecar, FlushStep::DenseSidecars,
                                           FlushStep::LogRecord, FlushStep::Manifest),
                         step_name);
INSTANTIATE_TEST_SUITE_P(UncommittedSteps, CrashBeforeLogTest,
                         ::testing::Values(FlushStep::Segment, FlushStep::Bm25Sidecar, FlushStep::DenseSidecars),
                         step_name);

TEST(CrashLog, TornLogTailAndStagedManifestAreIgnored) {
  TestDir dir;
  const std::string db = dir.path();
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {columnar(0, "alpha")}, 0, {}).is_ok());
  // Crash while appending the second flush's record, and a half-written manifest staging file.
  ASSERT_TRUE(detail::flush_batch_through(db, "t", {columnar(1, "beta")}, 1, {}, FlushStep::DenseSidecars).is_ok());
  ASSERT_TRUE(util::append_file(storage::flush_log_path(db, "t"), "{\"segment\":\"seg_00002.parquet\",\"sin", true)
                  .is_ok());
  write_text(manifest_path(db, "t") + ".tmp", "{\"schema_version\": 2, \"segm");

  auto r = reopen(db);
  EXPECT_EQ(r->loaded, 1u);
  EXPECT_EQ(bm25_ids(r->corpus, "beta"), std::vector<uint64_t>{});
  // Writing goes on: the torn tail is cut off by the next append and the new flush commits.
  ASSERT_TRUE(flush_batch_with_opts(db, "t", {columnar(1, "gamma")}, 1, {core::IngestFlags{.unsynced_log = true}}).is_ok());
  auto log = storage::read_flushes(db, "t");
  ASSERT_TRUE(log.is_ok()) << log.message();
  EXPECT_EQ(*log, (std::vector<storage::WalFlushRecord>{{"seg_00002.parquet", 1, 1}}));
  auto after = reopen(db);
  EXPECT_EQ(after->loaded, 2u);
  EXPECT_EQ(bm25_ids(after->corpus, "gamma"), (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace quelmar::persist
