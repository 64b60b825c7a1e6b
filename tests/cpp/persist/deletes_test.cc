/*
 * Tests tombstone deletes. `add_tombstones` records only the ids of rows actually stored and
 * counts each new id once. It updates each segment's `deleted_count` and the manifest's
 * `tombstone_count`, and writes nothing when no id is new. A damaged or unsaveable tombstone file
 * fails the call and leaves the file and counts unchanged. `drop_tombstoned` filters a list while
 * keeping its order.
 */
#include "quelmar/persist/deletes.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/tables.h"

namespace quelmar::persist {
namespace {

class DeletesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two segments: ids 1..10 and ids 11..20 with a gap at 15.
    std::vector<storage::ColumnarDoc> first, second;
    // The second segment skips id 15, so that id lies inside the segment's range without a stored
    // row.
    for (uint64_t id = 1; id <= 10; ++id) first.push_back(columnar(id, "doc"));
    for (uint64_t id = 11; id <= 20; ++id)
      if (id != 15) second.push_back(columnar(id, "doc"));
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", first, 1, {}).is_ok());
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", second, 11, {}).is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  // Returns each segment's `deleted_count` in the order the manifest lists them.
  std::vector<uint64_t> deleted_counts() {
    std::vector<uint64_t> out;
    for (const auto& s : must_load_manifest(db(), "t").segment_meta) out.push_back(s.deleted_count);
    return out;
  }
  TestDir dir_;
};

TEST_F(DeletesTest, CountsNewIdsOnceAndWritesOnlyWhenSomethingIsNew) {
  // The duplicate 5 is counted once, giving 2. Both ids fall in the first segment, and the file
  // stores them as a sorted array.
  auto n = add_tombstones(db(), "t", {5, 5, 7});
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 2u);
  const std::string path = storage::tombstones_path(db(), "t");
  EXPECT_EQ(*util::read_file(path), "[5,7]");
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{2, 0}));

  // The manifest bytes are captured here; re-adding id 7 must return 0 and leave both files
  // byte-for-byte unchanged.
  const auto before = *util::read_file(manifest_path(db(), "t"));
  EXPECT_EQ(*add_tombstones(db(), "t", {7}), 0u);
  EXPECT_EQ(*util::read_file(path), "[5,7]");
  EXPECT_EQ(*util::read_file(manifest_path(db(), "t")), before);
}

TEST_F(DeletesTest, OnlyIdsOfStoredRowsAreRecordedAndCounted) {
  // 15 lies inside the second segment's range but has no row; 999 lies in no segment. A later document
  // that receives either id must not be born deleted.
  EXPECT_EQ(*add_tombstones(db(), "t", {3, 15, 16, 999}), 2u);
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(storage::load_tombstones(db(), "t"), (storage::TombstoneSet{3, 16}));
}

TEST_F(DeletesTest, DamagedFileFailsTheDeleteAndIsKept) {
  write_text(storage::tombstones_path(db(), "t"), "oops");
  auto added = add_tombstones(db(), "t", {4});
  ASSERT_FALSE(added.is_ok());
  // The error must name the tombstone file's path, and the unreadable file is kept rather than
  // overwritten.
  EXPECT_NE(added.message().find(storage::tombstones_path(db(), "t")), std::string::npos) << added.message();
  EXPECT_EQ(*util::read_file(storage::tombstones_path(db(), "t")), "oops");
}

TEST_F(DeletesTest, ManifestCountsTheTombstones) {
  // Deleting ids 4 and 1 sets the manifest's `tombstone_count` to 2.
  ASSERT_EQ(*add_tombstones(db(), "t", {4, 1}), 2u);
  EXPECT_EQ(load_manifest_if_present(db(), "t")->value().tombstone_count, 2u);
  // The file lost afterwards is an error, not a table without deletions.
  ASSERT_TRUE(util::remove_file(storage::tombstones_path(db(), "t")).is_ok());
  // `read_tombstones` reports the missing file as an error, since the manifest says deletions
  // exist.
  EXPECT_FALSE(storage::read_tombstones(db(), "t").is_ok());
}

TEST_F(DeletesTest, FailedSaveIsReportedAndLeavesTheManifestAlone) {
  // A directory in place of the staging file makes the save fail.
  ASSERT_TRUE(util::create_dir_all(storage::tombstones_path(db(), "t") + ".tmp").is_ok());
  // The failed save must leave each segment's `deleted_count` at 0.
  EXPECT_FALSE(add_tombstones(db(), "t", {3}).is_ok());
  EXPECT_EQ(deleted_counts(), (std::vector<uint64_t>{0, 0}));
}

TEST(Deletes, TableWithoutManifestRecordsNothing) {
  TestDir dir;
  // Without a manifest nothing is recorded, and the call does not create a manifest either.
  EXPECT_EQ(*add_tombstones(dir.path(), "t", {2}), 0u);
  EXPECT_TRUE(storage::load_tombstones(dir.path(), "t").empty());
  EXPECT_FALSE(has_manifest(dir.path(), "t"));
}

TEST(Deletes, DropTombstonedKeepsOrder) {
  std::vector<std::pair<uint64_t, core::StoredDoc>> docs(4);
  // The ids are 10, 9, 8 and 7. Dropping 9 and 7 leaves 10 then 8, in their original order.
  for (uint64_t i = 0; i < 4; ++i) docs[i].first = 10 - i;
  drop_tombstoned(docs, {9, 7});
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].first, 10u);
  EXPECT_EQ(docs[1].first, 8u);
}

}  // namespace
}  // namespace quelmar::persist
