// Bulk batches handed in as Arrow record batches go straight to a segment.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/table_flush.h"

namespace quelmar::persist {
namespace {

// Parses a JSON array literal into an Arrow array of the given type, reporting the parse status as
// a test failure when parsing does not succeed.
std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return *a;
}

TEST(ArrowFlush, RowsWithTheirIdsBecomeOneSegment) {
  TestDir dir;
  auto text = arr(arrow::utf8(), R"(["a", "", "c"])");
  auto id = arr(arrow::int64(), "[10, null, 4]");
  auto schema = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("id", arrow::int64())});
  storage::ArrowBatch batch{arrow::RecordBatch::Make(schema, 3, {text, id})};
  // Of the three rows only the middle one has empty text, and it also carries the null id; the
  // other two carry ids 10 and 4, which the segment stores in ascending order and the manifest
  // records as its id range.
  auto n = flush_arrow_batch_disk_only(dir.path(), "t", 0, batch, core::IngestFlags::all_set());
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 2u);  // the empty text is skipped
  auto docs = storage::read_segment(segment_path(dir.path(), "t", "seg_00001.parquet"));
  ASSERT_TRUE(docs.is_ok());
  EXPECT_EQ(docs->at(0).id, 4u);  // rows are written in id order
  EXPECT_EQ(docs->at(1).id, 10u);
  auto m = must_load_manifest(dir.path(), "t");
  EXPECT_EQ(m.segment_meta[0].min_id, 4u);
  EXPECT_EQ(m.segment_meta[0].max_id, 10u);

  // A batch whose only row has empty text flushes nothing and adds no segment, so the manifest
  // still lists one.
  storage::ArrowBatch empty{arrow::RecordBatch::Make(schema, 1, {arr(arrow::utf8(), R"([""])"), arr(arrow::int64(), "[1]")})};
  EXPECT_EQ(*flush_arrow_batch_disk_only(dir.path(), "t", 11, empty, core::IngestFlags::all_set()), 0u);
  EXPECT_EQ(must_load_manifest(dir.path(), "t").segments.size(), 1u);
}

}  // namespace
}  // namespace quelmar::persist
