// A flush is: segment file → flush-log record → manifest save → checkpoint. A process stopped after any
// prefix of those steps must leave a table that loads consistently and that log replay completes.
#include <gtest/gtest.h>

#include "quelmar/storage/manifest.h"
#include "quelmar/storage/segment.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

class CrashRecoveryTest : public ::testing::Test {
 protected:
  std::string manifest_path() const { return TableManifestFile::path_for_table(db(), "t"); }
  std::string segments_dir() const { return TableManifestFile::segments_dir(db(), "t"); }
  const std::string& db() const { return dir_.path(); }

  TableManifestFile load() const {
    auto m = TableManifestFile::load(manifest_path());
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : TableManifestFile{};
  }

  // Runs the first `steps` steps of a flush of ids [since, since + count).
  void flush(uint64_t since, uint64_t count, int steps) {
    TableManifestFile m = load();
    const std::string name = next_segment_name(m.segments);
    std::vector<ColumnarDoc> docs;
    for (uint64_t i = 0; i < count; ++i) docs.push_back(ColumnarDoc{since + i, "doc", {}, std::nullopt});
    if (steps >= 1) ASSERT_TRUE(write_segment_with_compression(util::join_path(segments_dir(), name), docs, std::nullopt, {}).is_ok());
    if (steps >= 2) ASSERT_TRUE(append_flush(db(), "t", name, since, count, true).is_ok());
    if (steps >= 3) {
      SegmentMeta meta;
      meta.file = name;
      meta.min_id = since;
      meta.max_id = since + count - 1;
      meta.row_count = count;
      m.push_segment_meta(meta);
      ASSERT_TRUE(m.save(manifest_path()).is_ok());
    }
    if (steps >= 4) ASSERT_TRUE(checkpoint_after_manifest(db(), "t", m.segments, segments_dir()).is_ok());
  }

  // What loading does before reading segments: re-list logged segments whose files exist, then
  // checkpoint. Returns the number of segments brought back.
  int replay() {
    auto records = read_flushes(db(), "t");
    EXPECT_TRUE(records.is_ok()) << records.message();
    TableManifestFile m = load();
    int added = 0;
    for (const WalFlushRecord& r : *records) {
      const bool listed = std::find(m.segments.begin(), m.segments.end(), r.segment) != m.segments.end();
      if (!listed && util::path_exists(util::join_path(segments_dir(), r.segment))) {
        m.push_segment(r.segment);
        m.record_segment_id_range(r.segment, r.since_id, r.since_id + r.doc_count - 1);
        ++added;
      }
    }
    EXPECT_TRUE(m.save(manifest_path()).is_ok());
    EXPECT_TRUE(checkpoint_after_manifest(db(), "t", m.segments, segments_dir()).is_ok());
    return added;
  }

  uint64_t rows_listed() {
    uint64_t rows = 0;
    for (const auto& s : load().segments) rows += *parquet_row_count(util::join_path(segments_dir(), s));
    return rows;
  }

  void SetUp() override { ASSERT_TRUE(TableManifestFile{}.save(manifest_path()).is_ok()); }

  TestDir dir_;
};

TEST_F(CrashRecoveryTest, CompleteFlushLeavesNoLog) {
  flush(0, 5, 4);
  EXPECT_FALSE(util::path_exists(flush_log_path(db(), "t")));
  auto cp = util::parse_json(*util::read_file(checkpoint_path(db(), "t")));
  EXPECT_EQ((*cp)["last_segment"], "seg_00001.parquet");
  EXPECT_EQ(rows_listed(), 5u);
}

TEST_F(CrashRecoveryTest, StopAfterSegmentWriteLeavesAnInvisibleOrphan) {
  flush(0, 5, 4);
  flush(5, 3, 1);  // the segment exists, nothing names it
  EXPECT_EQ(replay(), 0);
  EXPECT_EQ(load().segments.size(), 1u);
  EXPECT_EQ(rows_listed(), 5u);
  // The next flush takes the same name and overwrites the orphan.
  flush(5, 4, 4);
  EXPECT_EQ(load().segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
  EXPECT_EQ(rows_listed(), 9u);
}

TEST_F(CrashRecoveryTest, StopAfterLogAppendIsReplayed) {
  flush(0, 5, 4);
  flush(5, 3, 2);
  // Before replay, the checkpoint refuses: the logged segment is not in the manifest.
  EXPECT_FALSE(*checkpoint_after_manifest(db(), "t", load().segments, segments_dir()));
  EXPECT_EQ(read_flushes(db(), "t")->size(), 1u);
  EXPECT_EQ(replay(), 1);
  const TableManifestFile m = load();
  EXPECT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segment_id_ranges[1], (SegmentIdRange{"seg_00002.parquet", 5, 7}));
  EXPECT_EQ(rows_listed(), 8u);
  EXPECT_FALSE(util::path_exists(flush_log_path(db(), "t")));
  EXPECT_EQ(replay(), 0);  // idempotent
}

TEST_F(CrashRecoveryTest, StopAfterManifestSaveIsCheckpointedLater) {
  flush(0, 5, 3);
  EXPECT_EQ(read_flushes(db(), "t")->size(), 1u);
  EXPECT_EQ(replay(), 0);
  EXPECT_FALSE(util::path_exists(flush_log_path(db(), "t")));
  EXPECT_EQ(rows_listed(), 5u);
}

TEST_F(CrashRecoveryTest, TornLogAppendIsIgnoredAndRepaired) {
  flush(0, 5, 4);
  // The second flush dies in the middle of its log append (and so never saves the manifest).
  flush(5, 3, 1);
  ASSERT_TRUE(util::append_file(flush_log_path(db(), "t"), "{\"segment\":\"seg_00002.parq", true).is_ok());
  EXPECT_EQ(replay(), 0);  // the torn record is ignored; its segment stays an orphan
  EXPECT_EQ(load().segments, std::vector<std::string>{"seg_00001.parquet"});
  EXPECT_TRUE(util::path_exists(flush_log_path(db(), "t")));
  // A later flush appends cleanly after the torn bytes were cut, then stops before its manifest save.
  flush(5, 2, 2);
  auto records = read_flushes(db(), "t");
  ASSERT_TRUE(records.is_ok()) << records.message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0], (WalFlushRecord{"seg_00002.parquet", 5, 2}));
  EXPECT_EQ(replay(), 1);
  EXPECT_EQ(rows_listed(), 7u);
  EXPECT_FALSE(util::path_exists(flush_log_path(db(), "t")));
}

TEST_F(CrashRecoveryTest, PartialSegmentFileIsNeverListed) {
  flush(0, 5, 4);
  // A write that stopped half-way: a file of the next name with no footer.
  const std::string next = util::join_path(segments_dir(), next_segment_name(load().segments));
  ASSERT_TRUE(util::replace_file(next, "PAR1 partial", "tmp").is_ok());
  EXPECT_EQ(replay(), 0);
  EXPECT_EQ(rows_listed(), 5u);
  EXPECT_FALSE(read_segment(next).is_ok());
}

}  // namespace
}  // namespace quelmar::storage
