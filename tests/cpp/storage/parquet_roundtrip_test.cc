// The storage layer's libraries: Arrow builds the batch, Parquet writes it with zstd level 1 and keeps
// row-group statistics on the UInt64 id column.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/statistics.h>

#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar {
namespace {

// 1000 rows with ids 10..1009, and row groups capped at 400 rows, give three groups of 400, 400
// and 200 rows.
TEST(ParquetRoundTripTest, ZstdWithUInt64Statistics) {
  TestDir dir;
  const std::string path = util::join_path(dir.path(), "seg_00001.parquet");

  arrow::UInt64Builder ids;
  arrow::StringBuilder texts;
  for (uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ids.Append(i + 10).ok());
    ASSERT_TRUE(texts.Append("doc " + std::to_string(i)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("text", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {*ids.Finish(), *texts.Finish()});

  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->compression_level(1)
                   ->max_row_group_length(400)
                   ->enable_statistics("id")
                   ->build();
  auto out = arrow::io::FileOutputStream::Open(path);
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  // The 400 passed here is the chunk size per row group, matching the cap set in props.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, 400, props).ok());
  ASSERT_TRUE((*out)->Close().ok());

  auto in = arrow::io::ReadableFile::Open(path);
  ASSERT_TRUE(in.ok());
  auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto meta = (*reader)->parquet_reader()->metadata();
  ASSERT_EQ(meta->num_row_groups(), 3);
  EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(0)->compression(), parquet::Compression::ZSTD);
  auto stats = meta->RowGroup(1)->ColumnChunk(0)->statistics();
  ASSERT_TRUE(stats && stats->HasMinMax());
  // Parquet stores uint64 as physical INT64, so the statistics are read as Int64Statistics and
  // cast back. Group 1 holds rows 400..799, which are ids 410..809.
  auto typed = std::static_pointer_cast<parquet::Int64Statistics>(stats);
  EXPECT_EQ(static_cast<uint64_t>(typed->min()), 410u);
  EXPECT_EQ(static_cast<uint64_t>(typed->max()), 809u);

  std::shared_ptr<arrow::Table> back;
  ASSERT_TRUE((*reader)->ReadTable(&back).ok());
  ASSERT_EQ(back->num_rows(), 1000);
  // The read-back table equals the original, including the uint64 type and the non-null id field.
  EXPECT_TRUE(back->Equals(*table)) << back->ToString();
}

}  // namespace
}  // namespace quelmar
