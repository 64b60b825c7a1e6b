/*
 * Exercises the storage write-ahead logs: flush records, compaction records, the checkpoint step
 * that retires the flush log once a manifest covers it, and tombstone file persistence. Each
 * WalTest case gets a fresh TestDir and works on table "t". Its helpers derive the log and segment
 * paths and drop raw bytes onto disk, so crashes can be simulated as torn, unterminated or damaged
 * lines. Reads and appends are then checked against exact file contents. Tombstone tests compare
 * the forgiving load_tombstones, which falls back to empty, with read_tombstones, which reports
 * damage or loss against the manifest.
 */
#include "quelmar/storage/wal.h"

#include <gtest/gtest.h>

#include "quelmar/storage/manifest.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

class WalTest : public ::testing::Test {
 protected:
  std::string flush_log() const { return flush_log_path(dir_.path(), "t"); }
  std::string segments_dir() const { return TableManifestFile::segments_dir(dir_.path(), "t"); }
  // Creates a one-byte segment file so the checkpoint code finds the segment on disk. A failing
  // ASSERT here returns only from this helper, not from the calling test.
  void touch_segment(const std::string& name) {
    ASSERT_TRUE(util::replace_file(util::join_path(segments_dir(), name), "x", "tmp").is_ok());
  }
  // Overwrites the file directly, bypassing append_flush, so tests can place torn or malformed
  // bytes that the normal append path would never write.
  void write_raw(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(util::replace_file(path, bytes, "tmp", false).is_ok());
  }
  const std::string& db() const { return dir_.path(); }

  TestDir dir_;
};

TEST_F(WalTest, FlushRecordsRoundTripAndZeroCountWritesNothing) {
  // A doc_count of zero must not create the log file at all; the next line checks that.
  ASSERT_TRUE(append_flush(db(), "t", "seg_00001.parquet", 0, 0, true).is_ok());
  EXPECT_FALSE(util::path_exists(flush_log()));
  ASSERT_TRUE(append_flush(db(), "t", "seg_00001.parquet", 0, 10, true).is_ok());
  ASSERT_TRUE(append_flush(db(), "t", "seg_00002.parquet", 10, 5, false).is_ok());
  // Pins the on-disk format: one JSON object per line, keys in the order segment, since_id,
  // doc_count, each line ending in a line feed. The differing last boolean argument leaves the
  // bytes unchanged.
  EXPECT_EQ(*util::read_file(flush_log()),
            "{\"segment\":\"seg_00001.parquet\",\"since_id\":0,\"doc_count\":10}\n"
            "{\"segment\":\"seg_00002.parquet\",\"since_id\":10,\"doc_count\":5}\n");
  auto recs = read_flushes(db(), "t");
  ASSERT_TRUE(recs.is_ok()) << recs.message();
  EXPECT_EQ(*recs, (std::vector<WalFlushRecord>{{"seg_00001.parquet", 0, 10}, {"seg_00002.parquet", 10, 5}}));
  // Sync, then truncate. After truncation the read yields no records, and syncing a log that no
  // longer exists still succeeds.
  ASSERT_TRUE(sync_flush_log(db(), "t").is_ok());
  ASSERT_TRUE(truncate_flushes(db(), "t").is_ok());
  EXPECT_TRUE(read_flushes(db(), "t")->empty());
  EXPECT_TRUE(sync_flush_log(db(), "t").is_ok());  // missing log: nothing to sync
}

TEST_F(WalTest, ReadRulesForBlankTornAndDamagedLines) {
  struct Case {
    const char* text;
    // Only checked when error is null.
    size_t records;     // when the read succeeds
    const char* error;  // part of the message when it fails
  };
  // Blank and whitespace-only lines are skipped, so the first case yields 2. Torn or unterminated
  // tails are tolerated, but any complete line that fails to parse or validate fails the whole
  // read.
  const Case cases[] = {
      {"{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}\n\n  \t\n{\"segment\":\"b\",\"since_id\":1,\"doc_count\":1}\n",
       2, nullptr},
      // An interrupted append: the torn last line is ignored.
      {"{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}\n{\"segment\":\"b\",\"sin", 1, nullptr},
      // A complete record that only lost its line feed still counts.
      {"{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}", 1, nullptr},
      // Complete lines that are not records are damage.
      {"{\"segment\":\"a\",\"doc_count\":1}\n", 0, "missing field `since_id`"},
      {"garbage\n{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}\n", 0, "parse error"},
      {"{\"segment\":\"a\",\"since_id\":-1,\"doc_count\":1}\n", 0, "expected a whole number from 0 to 18446744073709551615"},
      {"{\"segment\":7,\"since_id\":1,\"doc_count\":1}\n", 0, "invalid type"},
  };
  // Each case overwrites the whole log, so no case depends on the one before it.
  for (const Case& c : cases) {
    write_raw(flush_log(), c.text);
    auto recs = read_flushes(db(), "t");
    if (c.error == nullptr) {
      ASSERT_TRUE(recs.is_ok()) << c.text << " -> " << recs.message();
      EXPECT_EQ(recs->size(), c.records) << c.text;
    } else {
      ASSERT_FALSE(recs.is_ok()) << c.text;
      // Only a substring of the message is required, so surrounding wording may change.
      EXPECT_NE(recs.message().find(c.error), std::string::npos) << recs.message();
    }
  }
}

TEST_F(WalTest, TornTailWithNulBytesIsIgnored) {
  const std::string good = "{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}\n";
  // Seven NUL bytes with no line feed after the last good line are treated as a torn tail, not as
  // a damaged record.
  write_raw(flush_log(), good + std::string(7, '\0'));
  auto recs = read_flushes(db(), "t");
  ASSERT_TRUE(recs.is_ok()) << recs.message();
  EXPECT_EQ(recs->size(), 1u);
}

TEST_F(WalTest, AppendAfterTornTailRecovers) {
  const std::string good = "{\"segment\":\"a\",\"since_id\":0,\"doc_count\":1}\n";
  // Crash in the middle of the second append.
  write_raw(flush_log(), good + "{\"segment\":\"b\",\"since_");
  // Before writing, append_flush cuts the log back to the end of its last complete line. The torn
  // "b" fragment disappears, and "c" follows "a" directly.
  ASSERT_TRUE(append_flush(db(), "t", "c", 5, 2, true).is_ok());
  EXPECT_EQ(*util::read_file(flush_log()), good + "{\"segment\":\"c\",\"since_id\":5,\"doc_count\":2}\n");

  // A whole record missing only its line feed is kept and terminated.
  write_raw(flush_log(), good + "{\"segment\":\"b\",\"since_id\":1,\"doc_count\":1}");
  // Here the unterminated tail parses as a whole record, so append gives it a line feed instead of
  // cutting it. That leaves a, b, c.
  ASSERT_TRUE(append_flush(db(), "t", "c", 5, 2, true).is_ok());
  auto recs = read_flushes(db(), "t");
  ASSERT_TRUE(recs.is_ok()) << recs.message();
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[1].segment, "b");
  EXPECT_EQ((*recs)[2].segment, "c");

  // A torn first line (longer than one read chunk) is cut entirely.
  write_raw(flush_log(), "{\"segment\":\"" + std::string(10000, 'x'));
  ASSERT_TRUE(append_flush(db(), "t", "d", 0, 1, true).is_ok());
  EXPECT_EQ(*util::read_file(flush_log()), "{\"segment\":\"d\",\"since_id\":0,\"doc_count\":1}\n");
}

TEST_F(WalTest, CompactionRecords) {
  ASSERT_TRUE(append_compaction(db(), "t", {"seg_00001.parquet", "seg_00002.parquet"}, {"seg_00003.parquet"}, {1})
                  .is_ok());
  EXPECT_EQ(*util::read_file(compaction_log_path(db(), "t")),
            "{\"removed\":[\"seg_00001.parquet\",\"seg_00002.parquet\"],\"added\":[\"seg_00003.parquet\"],"
            "\"added_tiers\":[1]}\n");
  // The appended record has an unknown key "extra" and no added_tiers. Reading tolerates both, and
  // the missing tiers come back as an empty vector.
  write_raw(compaction_log_path(db(), "t"),
            *util::read_file(compaction_log_path(db(), "t")) + "{\"removed\":[\"x\"],\"added\":[],\"extra\":1}\n");
  auto recs = read_compactions(db(), "t");
  ASSERT_TRUE(recs.is_ok()) << recs.message();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].added_tiers, std::vector<uint8_t>{1});
  EXPECT_TRUE((*recs)[1].added_tiers.empty());
  EXPECT_EQ((*recs)[1].removed, std::vector<std::string>{"x"});

  // 300 does not fit the uint8_t tier type, so the read fails.
  write_raw(compaction_log_path(db(), "t"), "{\"removed\":[],\"added\":[],\"added_tiers\":[300]}\n");
  EXPECT_FALSE(read_compactions(db(), "t").is_ok());
  ASSERT_TRUE(truncate_compactions(db(), "t").is_ok());
  EXPECT_TRUE(read_compactions(db(), "t")->empty());
}

TEST_F(WalTest, CheckpointOnlyWhenEveryFlushIsCommitted) {
  // No log, or an empty manifest: nothing to do.
  EXPECT_FALSE(*checkpoint_after_manifest(db(), "t", {"seg_00001.parquet"}, segments_dir()));
  ASSERT_TRUE(append_flush(db(), "t", "seg_00001.parquet", 0, 3, true).is_ok());
  EXPECT_FALSE(*checkpoint_after_manifest(db(), "t", {}, segments_dir()));

  // Listed but the file is missing (crash before the segment reached disk): not committed.
  EXPECT_FALSE(*checkpoint_after_manifest(db(), "t", {"seg_00001.parquet"}, segments_dir()));
  touch_segment("seg_00001.parquet");
  ASSERT_TRUE(append_flush(db(), "t", "seg_00002.parquet", 3, 3, true).is_ok());
  touch_segment("seg_00002.parquet");
  // The last flush is not in the manifest (crash between log append and manifest save).
  EXPECT_FALSE(*checkpoint_after_manifest(db(), "t", {"seg_00001.parquet"}, segments_dir()));
  // A refused checkpoint leaves the log intact and writes no checkpoint file.
  EXPECT_EQ(read_flushes(db(), "t")->size(), 2u);
  EXPECT_FALSE(util::path_exists(checkpoint_path(db(), "t")));

  // With every logged segment listed and on disk, the flush log is deleted. A checkpoint file is
  // written naming the newest segment and a nonzero commit time, with last_segment as its first
  // key.
  EXPECT_TRUE(*checkpoint_after_manifest(db(), "t", {"seg_00001.parquet", "seg_00002.parquet"}, segments_dir()));
  EXPECT_FALSE(util::path_exists(flush_log()));
  auto cp = util::parse_json(*util::read_file(checkpoint_path(db(), "t")));
  ASSERT_TRUE(cp.is_ok());
  EXPECT_EQ((*cp)["last_segment"], "seg_00002.parquet");
  EXPECT_GT((*cp)["committed_unix_secs"].get<uint64_t>(), 0u);
  EXPECT_EQ(cp->begin().key(), "last_segment");

  // A damaged log is reported, not skipped.
  write_raw(flush_log(), "nope\n");
  // A damaged log yields an error result, not false, so it is never silently retired.
  EXPECT_FALSE(checkpoint_after_manifest(db(), "t", {"seg_00001.parquet"}, segments_dir()).is_ok());
}

TEST(TombstonesTest, SaveLoadAndMalformedFiles) {
  TestDir dir;
  EXPECT_TRUE(load_tombstones(dir.path(), "t").empty());
  // Saved as a sorted JSON array with no spaces, and the ".tmp" staging file is gone afterwards.
  ASSERT_TRUE(save_tombstones(dir.path(), "t", {42, 3, 17}).is_ok());
  EXPECT_EQ(*util::read_file(tombstones_path(dir.path(), "t")), "[3,17,42]");
  EXPECT_EQ(load_tombstones(dir.path(), "t"), (TombstoneSet{3, 17, 42}));
  EXPECT_FALSE(util::path_exists(tombstones_path(dir.path(), "t") + ".tmp"));

  // Every malformed form, including a value one past the uint64 maximum and an empty file, loads
  // as an empty set rather than an error.
  for (const char* bad : {"oops", "[1,-2]", "[1.5]", "{\"a\":1}", "[\"1\"]", "[1,", "", "[18446744073709551616]"}) {
    ASSERT_TRUE(util::replace_file(tombstones_path(dir.path(), "t"), bad, "tmp").is_ok());
    EXPECT_TRUE(load_tombstones(dir.path(), "t").empty()) << bad;
  }
  ASSERT_TRUE(util::replace_file(tombstones_path(dir.path(), "t"), "[5, 5, 1]", "tmp").is_ok());
  // Duplicates collapse into a set, and spaces in the array are accepted.
  EXPECT_EQ(load_tombstones(dir.path(), "t"), (TombstoneSet{1, 5}));

  // The staging name blocked: the save fails and the previous file stays.
  ASSERT_TRUE(save_tombstones(dir.path(), "t", {1}).is_ok());
  // A directory at the staging path makes the save fail before the real file is replaced, so the
  // earlier "[1]" survives.
  ASSERT_TRUE(util::create_dir_all(tombstones_path(dir.path(), "t") + ".tmp").is_ok());
  EXPECT_FALSE(save_tombstones(dir.path(), "t", {1, 2}).is_ok());
  EXPECT_EQ(*util::read_file(tombstones_path(dir.path(), "t")), "[1]");
}

TEST(TombstonesTest, ReadTellsDamageAndLossFromNoDeletions) {
  TestDir dir;
  const std::string path = tombstones_path(dir.path(), "t");
  const std::string manifest = TableManifestFile::path_for_table(dir.path(), "t");
  // Unlike load_tombstones, read_tombstones returns an error for damage. A missing file is only
  // fine when nothing records deletions: no table at all, or a manifest with none.
  EXPECT_TRUE(read_tombstones(dir.path(), "t")->empty());  // no table, no file
  TableManifestFile m;
  ASSERT_TRUE(m.save(manifest).is_ok());
  EXPECT_TRUE(read_tombstones(dir.path(), "t")->empty());  // a table that never deleted

  for (const char* bad : {"oops", "[1,", "", "[1.5]"}) {
    ASSERT_TRUE(util::replace_file(path, bad, "tmp").is_ok());
    auto read = read_tombstones(dir.path(), "t");
    ASSERT_FALSE(read.is_ok()) << bad;
    // The error names the tombstone path, and the damaged bytes are left in place.
    EXPECT_NE(read.message().find(path), std::string::npos) << read.message();
    EXPECT_EQ(*util::read_file(path), bad);  // left for repair
  }
  ASSERT_TRUE(save_tombstones(dir.path(), "t", {4, 9}).is_ok());
  EXPECT_EQ(*read_tombstones(dir.path(), "t"), (TombstoneSet{4, 9}));

  // Lost while the manifest records deletions: by its count, or (older manifests) a segment's count.
  ASSERT_TRUE(util::remove_file(path).is_ok());
  for (int older = 0; older < 2; ++older) {
    TableManifestFile recorded;
    if (older) {
      recorded.push_segment("seg_00000.parquet");
      recorded.segment_meta[0].deleted_count = 2;
    } else {
      recorded.tombstone_count = 2;
    }
    ASSERT_TRUE(recorded.save(manifest).is_ok());
    EXPECT_EQ(TableManifestFile::load(manifest)->tombstone_count, recorded.tombstone_count);
    auto read = read_tombstones(dir.path(), "t");
    ASSERT_FALSE(read.is_ok());
    EXPECT_NE(read.message().find(path), std::string::npos) << read.message();
  }
}

}  // namespace
}  // namespace quelmar::storage
