#include "quelmar/persist/table_reads.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/deletes.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/tables.h"

namespace quelmar::persist {
namespace {

const core::IngestFlags kNoCompaction{.skip_compaction = true};

std::vector<uint64_t> ids_of(const std::vector<index::IdDoc>& docs) {
  std::vector<uint64_t> out;
  for (const auto& d : docs) out.push_back(d.first);
  return out;
}

class ReadsTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  // Two segments holding ids 0..2 and 3..4, nothing in memory.
  void two_segments() {
    storage::ColumnarDoc a = columnar(0, "zero");
    a.metadata = {{"k", "v0"}};
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {a, columnar(1, "one"), columnar(2, "two")}, 0, {}).is_ok());
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(3, "three", std::vector<float>{3}), columnar(4, "four")}, 3, {})
                    .is_ok());
  }
  TestDir dir_;
  index::CorpusStore corpus_;
};

TEST_F(ReadsTest, RowCountIsStoredRowsMinusTheirTombstones) {
  EXPECT_EQ(*table_row_count_on_disk(corpus_, db(), "t"), 0u);  // no manifest, nothing in memory
  two_segments();
  // Explicit ids leave a gap: the range 10..20 holds two rows, not eleven.
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(20, "twenty"), columnar(10, "ten")}, 10, {}).is_ok());
  EXPECT_EQ(*table_row_count_on_disk(corpus_, db(), "t"), 7u);
  ASSERT_EQ(*add_tombstones(db(), "t", {1, 3, 15, 99}), 2u);  // 15 and 99 are no rows
  EXPECT_EQ(*table_row_count_on_disk(corpus_, db(), "t"), 5u);
  // Memory does not count: everything committed is on disk.
  corpus_.add_documents("t", {ingest("a"), ingest("b")}, 4, {});
  EXPECT_EQ(*table_row_count_on_disk(corpus_, db(), "t"), 5u);
}

TEST(Reads, RowCountWithoutManifestCountsLiveDocumentsInMemory) {
  TestDir dir;
  index::CorpusStore corpus;
  corpus.add_documents("t", {ingest("a"), ingest("b"), ingest("c")}, 4, {});
  ASSERT_TRUE(storage::save_tombstones(dir.path(), "t", {1, 7}).is_ok());
  EXPECT_EQ(*table_row_count_on_disk(corpus, dir.path(), "t"), 2u);
}

TEST_F(ReadsTest, RowCountFromFootersWithoutRanges) {
  two_segments();
  auto m = must_load_manifest(db(), "t");
  // An older manifest: segments listed, no records or ranges.
  m.segment_meta.clear();
  m.segment_id_ranges.clear();
  write_text(manifest_path(db(), "t"), m.to_json_text());
  auto raw = storage::TableManifestFile::from_json_text(*util::read_file(manifest_path(db(), "t")));
  ASSERT_TRUE(raw.is_ok());
  ASSERT_TRUE(raw->segment_id_ranges.empty());
  EXPECT_EQ(*table_row_count_on_disk(corpus_, db(), "t"), 5u);
}

TEST_F(ReadsTest, FetchFromMemoryThenSegments) {
  two_segments();
  corpus_.insert_stored("t", 5, ingest("in memory"), 4);
  auto got = fetch_documents_by_ids(corpus_, db(), "t", {4, 500, 5, 0, 3}, nullptr);
  ASSERT_TRUE(got.is_ok()) << got.message();
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{5, 0, 3, 4}));  // memory first, then segment and file order
  EXPECT_EQ((*got)[0].second.text, "in memory");
  EXPECT_EQ((*got)[1].second.metadata, (core::Metadata{{"k", "v0"}}));
  EXPECT_EQ((*got)[2].second.embedding, (std::vector<float>{3}));
  // Id 4 was written beside an embedded document: its empty stored list means "no embedding".
  EXPECT_FALSE((*got)[3].second.embedding.has_value());

  // Memory only: 5 is found, 500 is nowhere.
  index::CorpusStore only;
  only.insert_stored("t", 5, ingest("x"), 4);
  EXPECT_EQ(ids_of(*fetch_documents_by_ids(only, std::nullopt, "t", {5, 500}, nullptr)), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(fetch_documents_by_ids(only, db(), "t", {}, nullptr)->empty());

  // An older manifest (ranges, no records) is migrated on loading and answers the same.
  auto m = must_load_manifest(db(), "t");
  m.segment_meta.clear();
  write_text(manifest_path(db(), "t"), m.to_json_text());
  index::CorpusStore empty;
  EXPECT_EQ(ids_of(*fetch_documents_by_ids(empty, db(), "t", {4, 1}, nullptr)), (std::vector<uint64_t>{1, 4}));
}

TEST_F(ReadsTest, ScanPrefersMemoryAndFallsBackToSegments) {
  two_segments();
  std::vector<uint64_t> seen;
  IdMetadataCallback collect = [&](uint64_t id, const core::Metadata&) { seen.push_back(id); };
  ASSERT_TRUE(scan_table_id_metadata(corpus_, db(), "t", collect).is_ok());
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

  seen.clear();
  ASSERT_TRUE(scan_table_id_metadata(corpus_, std::nullopt, "t", collect).is_ok());
  EXPECT_TRUE(seen.empty());

  corpus_.insert_stored("t", 9, ingest("mem"), 4);
  seen.clear();
  ASSERT_TRUE(scan_table_id_metadata(corpus_, db(), "t", collect).is_ok());
  EXPECT_EQ(seen, (std::vector<uint64_t>{9}));

  index::CorpusStore empty;
  IdMetadataStatusCallback stop = [](uint64_t id, const core::Metadata&) {
    return id == 1 ? util::Status::error("stop at 1") : util::Status::ok();
  };
  EXPECT_EQ(scan_table_id_metadata(empty, db(), "t", stop).message(), "stop at 1");
}

TEST_F(ReadsTest, TypedSegmentRewriteNeeded) {
  EXPECT_FALSE(*table_needs_typed_segment_rewrite(db(), "t"));
  two_segments();  // legacy layout: written without column types
  EXPECT_FALSE(*table_needs_typed_segment_rewrite(db(), "t"));
  ASSERT_TRUE(alter_table_column_type(db(), "t", "k", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}).is_ok());
  EXPECT_TRUE(*table_needs_typed_segment_rewrite(db(), "t"));
}

}  // namespace
}  // namespace quelmar::persist
