// The Arrow side of columnar segments (storage-private: only storage sources and tests include it, so
// the rest of the tree never compiles Arrow headers). Conversions between documents and record batches,
// the segment schema, Parquet writer settings and batch streaming for merges.
#pragma once

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelmar/storage/segment.h"

namespace quelmar::storage {

// Display text of an Arrow or Parquet failure.
std::string arrow_error(const arrow::Status& st);
// The failure as an error of its kind: an operating-system failure keeps its errno and names `path`.
util::Error arrow_failure(const arrow::Status& st, const std::string& path = "");

std::shared_ptr<arrow::DataType> arrow_type_for(core::ColumnType type);
std::shared_ptr<arrow::Schema> table_doc_schema(const core::TypedColumns& column_types);
std::shared_ptr<arrow::Schema> doc_schema();
bool is_legacy_arrow_schema(const arrow::Schema& schema);
core::TypedColumns effective_column_types(const arrow::Schema& file_schema, const core::TypedColumns& table_types);

util::Result<std::shared_ptr<arrow::RecordBatch>> docs_to_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                const core::TypedColumns& column_types,
                                                                const std::vector<ColumnarDoc>& docs);

util::Result<std::vector<ColumnarDoc>> batch_to_docs(const arrow::RecordBatch& batch,
                                                     const core::TypedColumns& column_types);
util::Result<std::vector<std::pair<uint64_t, std::string>>> batch_to_text_rows(const arrow::RecordBatch& batch);
util::Result<std::vector<std::pair<uint64_t, Metadata>>> batch_to_id_metadata(const arrow::RecordBatch& batch,
                                                                           const core::TypedColumns& column_types);
util::Result<Metadata> row_metadata_from_batch(const arrow::RecordBatch& batch, const core::TypedColumns& column_types,
                                               int64_t row);

// Writer settings of every segment: zstd level 1 when compression is present and enabled, the Arrow
// schema stored in the footer, the writer's defaults otherwise (statistics on, so "id" keeps per-row-group
// min/max).
std::shared_ptr<parquet::WriterProperties> segment_writer_properties(
    const std::optional<core::CompressionConfig>& compression);
std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties();

// An open segment writer: create (0666 before the umask, parents created), write batches, close. Closing
// writes the footer and fsyncs the file and its directory.
class SegmentWriter {
 public:
  static util::Result<SegmentWriter> create(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                                            const std::optional<core::CompressionConfig>& compression);
  util::Status write(const arrow::RecordBatch& batch);
  util::Status close();

 private:
  std::string path_;
  std::shared_ptr<arrow::io::OutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
};

// Opens a Parquet file read-only; a missing or unreadable file gives the operating system's message.
util::Result<std::unique_ptr<parquet::arrow::FileReader>> open_parquet(const std::string& path);

// Record batches of a segment, at most min(batch_size, row count) rows each, read one row group at a
// time so that a read failure names its row group.
class SegmentBatchIterator {
 public:
  // The next batch, or nullptr when the file is exhausted.
  util::Result<std::shared_ptr<arrow::RecordBatch>> next();
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

 private:
  friend util::Result<SegmentBatchIterator> iter_segment_batches(const std::string& path, uint64_t batch_size);
  std::string path_;
  std::unique_ptr<parquet::arrow::FileReader> file_;
  std::shared_ptr<arrow::RecordBatchReader> reader_;  // of the current row group; null between groups
  std::shared_ptr<arrow::Schema> schema_;
  int next_row_group_ = 0;
  int current_row_group_ = 0;
};

util::Result<SegmentBatchIterator> iter_segment_batches(const std::string& path, uint64_t batch_size);

}  // namespace quelmar::storage
