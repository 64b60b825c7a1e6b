#include "quelmar/persist/deletes.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/tables.h"

namespace quelmar::persist {
namespace {

class DeletesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_table_on_disk(db(), "t").is_ok());
    auto m = must_load_manifest(db(), "t");
    m.push_segment_meta({.file = "seg_00001.parquet", .min_id = 1, .max_id = 10, .row_count = 10});
    m.push_segment_meta({.file = "seg_00002.parquet", .min_id = 11, .max_id = 20, .row_count = 10});
    ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  std::vector<uint64_t> deleted_counts() {
    std::vector<uint64_t> out;
    for (const auto& s : must_load_manifest(db(), "t").segment_meta) out.push_back(s.deleted_count);
    return out;
  }
  TestDir dir_;
};

TEST_F(DeletesTest, CountsNewIdsOnceAndWritesOnlyWhenSomethingIsNew) {
  auto n = add_tombstones(db(), "t", {5, 5, 7});
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 2u);
  const std::string path = storage::tombstones_path(db(), "t");
  EXPECT_EQ(*util::read_file(path), "[5,7]");
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{2, 0}));

  const auto before = *util::read_file(manifest_path(db(), "t"));
  EXPECT_EQ(*add_tombstones(db(), "t", {7}), 0u);
  EXPECT_EQ(*util::read_file(path), "[5,7]");
  EXPECT_EQ(*util::read_file(manifest_path(db(), "t")), before);
}

TEST_F(DeletesTest, DeletedCountsFollowTheSegmentRanges) {
  EXPECT_EQ(*add_tombstones(db(), "t", {3, 15, 999}), 3u);  // 999 lies in no segment but is recorded
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(storage::load_tombstones(db(), "t"), (storage::TombstoneSet{3, 15, 999}));
}

TEST_F(DeletesTest, DamagedFileReadsEmptyAndIsRewrittenByTheNextDelete) {
  write_text(storage::tombstones_path(db(), "t"), "oops");
  EXPECT_TRUE(storage::load_tombstones(db(), "t").empty());
  EXPECT_EQ(*add_tombstones(db(), "t", {4}), 1u);
  EXPECT_EQ(*util::read_file(storage::tombstones_path(db(), "t")), "[4]");
}

TEST_F(DeletesTest, FailedSaveIsReportedAndLeavesTheManifestAlone) {
  // A directory in place of the staging file makes the save fail.
  ASSERT_TRUE(util::create_dir_all(storage::tombstones_path(db(), "t") + ".tmp").is_ok());
  EXPECT_FALSE(add_tombstones(db(), "t", {3}).is_ok());
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{0, 0}));
}

TEST(Deletes, TableWithoutManifestStillRecordsIds) {
  TestDir dir;
  EXPECT_EQ(*add_tombstones(dir.path(), "t", {2}), 1u);
  EXPECT_EQ(storage::load_tombstones(dir.path(), "t"), (storage::TombstoneSet{2}));
  EXPECT_FALSE(has_manifest(dir.path(), "t"));
}

TEST(Deletes, DropTombstonedKeepsOrder) {
  std::vector<std::pair<uint64_t, core::StoredDoc>> docs(4);
  for (uint64_t i = 0; i < 4; ++i) docs[i].first = 10 - i;
  drop_tombstoned(docs, {9, 7});
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].first, 10u);
  EXPECT_EQ(docs[1].first, 8u);
}

}  // namespace
}  // namespace quelmar::persist
