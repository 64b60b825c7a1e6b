// Writing and reading segment files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <arrow/io/file.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <exception>
#include <limits>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/statistics.h>

#include "quelmar/storage/segment_arrow.h"
#include "quelmar/storage/segment_rows.h"
#include "quelmar/util/files.h"

namespace quelmar::storage {
namespace {

using util::Result;
using util::Status;

// Rows per batch for the whole-file and column-subset scans below; each of them sets it on the
// reader before reading, while iter_segment_batches takes its batch size from the caller instead.
constexpr int64_t kReadBatchRows = 65536;

// Parquet's metadata accessors throw on malformed input; no exception may leave this layer.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  // Runs `f` and turns any exception thrown inside it into an error of f's own return type, so
  // every public entry point below can wrap its whole body in one call; the return type must be
  // constructible from both arrow_failure and util::err results.
  try {
    return f();
  } catch (const parquet::ParquetStatusException& e) {
    // ParquetStatusException carries an Arrow status, so it goes through the same arrow_failure
    // mapping as a returned status; other standard exceptions keep only their what() text.
    return arrow_failure(e.status());  // keeps an I/O failure's errno
  } catch (const std::exception& e) {
    return util::err(e.what());
  } catch (...) {
    return util::err("unknown failure reading a segment");
  }
}

// Converts an Arrow result into the local Result type, naming `path` in the error when given; on
// success the value is moved out, not copied.
template <typename T>
Result<T> from_arrow(arrow::Result<T> r, const std::string& path = "") {
  if (!r.ok()) return arrow_failure(r.status(), path);
  return std::move(r).ValueUnsafe();
}

// Status counterpart of the template above, with the same path handling.
Status from_arrow(const arrow::Status& st, const std::string& path = "") {
  if (!st.ok()) return arrow_failure(st, path);
  return Status::ok();
}

// Leaf column indices of the named top-level fields, for reading only some columns.
std::vector<int> leaf_columns(parquet::arrow::FileReader& reader, const std::vector<std::string>& names) {
  // Top-level fields form a tree in the reader's manifest: a list or struct field has no column of
  // its own, so the recursion gathers the column_index of each leaf beneath it. A requested name
  // the file lacks adds nothing, and an all-missing request gives an empty list.
  std::vector<int> out;
  const auto& fields = reader.manifest().schema_fields;
  // A std::function is used because a lambda cannot otherwise call itself recursively.
  std::function<void(const parquet::arrow::SchemaField&)> collect = [&](const parquet::arrow::SchemaField& f) {
    if (f.is_leaf()) {
      out.push_back(f.column_index);
      return;
    }
    for (const auto& c : f.children) collect(c);
  };
  for (const auto& f : fields) {
    if (std::find(names.begin(), names.end(), f.field->name()) != names.end()) collect(f);
  }
  // Sorting puts the indices in file column order whatever order `names` came in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> all_row_groups(parquet::arrow::FileReader& reader) {
  // Indices 0..n-1 in order; a file with no row groups gives an empty list, so for_each_batch then
  // calls nothing.
  std::vector<int> rgs(static_cast<size_t>(reader.num_row_groups()));
  for (size_t i = 0; i < rgs.size(); ++i) rgs[i] = static_cast<int>(i);
  return rgs;
}

// A failure to read a row group names the file and the row group, so that a damaged page (a checksum
// mismatch, a torn write) can be traced to its place.
Status row_group_error(const std::string& path, int row_group, const arrow::Status& st) {
  // Example message: "segment data/s1.parquet row group 3: " followed by the Arrow error text.
  return Status::error("segment " + path + " row group " + std::to_string(row_group) + ": " + arrow_error(st));
}

// Calls `on_batch` for every batch of the given row groups (all columns when `columns` is empty), one row
// group at a time.
template <typename OnBatch>
Status for_each_batch(parquet::arrow::FileReader& reader, const std::string& path, const std::vector<int>& row_groups,
                      const std::vector<int>* columns, OnBatch&& on_batch) {
  // Each row group gets its own RecordBatchReader, so a read failure can name that group; batch
  // size is whatever set_batch_size put on `reader` beforehand. A null pointer for `columns` reads
  // every column.
  for (const int g : row_groups) {
    auto batches = columns ? reader.GetRecordBatchReader({g}, *columns) : reader.GetRecordBatchReader({g});
    if (!batches.ok()) return row_group_error(path, g, batches.status());
    std::unique_ptr<arrow::RecordBatchReader> rb = std::move(batches).ValueUnsafe();
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      // ReadNext reports end of group by leaving `batch` null, which ends this group's loop; a
      // read error is wrapped with the path and group.
      if (auto st = rb->ReadNext(&batch); !st.ok()) return row_group_error(path, g, st);
      if (!batch) break;
      // A failure from `on_batch` stops every remaining group and is returned as is, without the
      // row-group wrapping.
      QM_RETURN_IF_ERROR(on_batch(*batch));
    }
  }
  return Status::ok();
}

Result<std::shared_ptr<arrow::Schema>> file_schema(parquet::arrow::FileReader& reader) {
  // The schema error here carries no path; callers that need one add it themselves.
  std::shared_ptr<arrow::Schema> schema;
  QM_RETURN_IF_ERROR(from_arrow(reader.GetSchema(&schema)));
  return schema;
}

// Decodes the rows of `batch` whose id is wanted, appending them to `out`.
Status collect_matching(const arrow::RecordBatch& batch, const core::TypedColumns& types, bool legacy,
                        const std::unordered_set<uint64_t>& ids, std::vector<ColumnarDoc>& out) {
  // The whole batch is decoded so every row's id can be tested; only rows whose id is in `ids`
  // become documents, and a file holding the same id twice appends it twice.
  QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, types, legacy, true));
  for (int64_t r = 0; r < dec.num_rows(); ++r) {
    if (!ids.contains(dec.id(r))) continue;
    QM_ASSIGN_OR_RETURN(ColumnarDoc d, dec.doc(r));
    out.push_back(std::move(d));
  }
  return Status::ok();
}

// Little-endian u64 of an 8-byte encoded statistic.
std::optional<uint64_t> stat_u64(const std::string& encoded) {
  // Anything other than exactly 8 bytes gives no value, and the caller then keeps the row group
  // instead of pruning it.
  if (encoded.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // Byte 0 is least significant: walking from byte 7 down shifts earlier bytes lower, so bytes 01
  // 00 00 00 00 00 00 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(encoded[static_cast<size_t>(i)]);
  return v;
}

Status scan_impl(const std::string& path, const core::TypedColumns& column_types,
                 const std::function<Status(uint64_t, const Metadata&)>& callback) {
  // Column types are resolved against the file's own schema before decoding, and the legacy flag
  // is read from that schema so old and new layouts decode alike.
  QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
  QM_ASSIGN_OR_RETURN(auto schema, file_schema(*reader));
  const bool legacy = is_legacy_arrow_schema(*schema);
  const core::TypedColumns types = effective_column_types(*schema, column_types);
  // Text and embeddings are never needed for metadata: read the id, the typed and the JSON columns only.
  std::vector<std::string> wanted = {"id", "metadata_json"};
  // Each typed column name is requested too; names absent from this file are dropped by
  // leaf_columns.
  for (const auto& t : types) wanted.push_back(t.first);
  const std::vector<int> columns = leaf_columns(*reader, wanted);
  reader->set_batch_size(kReadBatchRows);
  return for_each_batch(*reader, path, all_row_groups(*reader), &columns, [&](const arrow::RecordBatch& batch) -> Status {
    // Every row of every batch is handed to `callback` in file order, and the first error the
    // callback returns ends the scan and becomes its result.
    QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, types, legacy, false));
    for (int64_t r = 0; r < dec.num_rows(); ++r) {
      QM_ASSIGN_OR_RETURN(Metadata m, dec.metadata(r));
      QM_RETURN_IF_ERROR(callback(dec.id(r), m));
    }
    return Status::ok();
  });
}

}  // namespace

std::shared_ptr<parquet::WriterProperties> segment_writer_properties(
    const std::optional<core::CompressionConfig>& compression) {
  parquet::WriterProperties::Builder b;
  // ZSTD at level 1 only when a config is present and enabled; a missing config means
  // uncompressed.
  if (compression && compression->enabled) {
    b.compression(parquet::Compression::ZSTD)->compression_level(1);
  } else {
    b.compression(parquet::Compression::UNCOMPRESSED);
  }
  // Column statistics give each row group the id min/max that read_segment_matching_ids uses to
  // skip groups.
  b.enable_statistics();
  // Every page carries a CRC of its bytes: a flipped bit on disk becomes a read error, not a changed value.
  b.enable_page_checksum();
  return b.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties() {
  // Storing the Arrow schema in the file metadata lets a reader rebuild the Arrow types that were
  // written, not only their Parquet forms.
  return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

Result<SegmentWriter> SegmentWriter::create(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                                            const std::optional<core::CompressionConfig>& compression) {
  return guarded([&]() -> Result<SegmentWriter> {
    // The parent directory is created first; O_TRUNC means an existing file at `path` is
    // overwritten, and O_CLOEXEC keeps the descriptor out of child processes.
    QM_RETURN_IF_ERROR(util::create_dir_all(util::parent_dir(path)));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::os_err(errno, path, util::os_error_text(errno));
    auto sink = arrow::io::FileOutputStream::Open(fd);
    // No stream holds the descriptor when opening fails, so it is closed here.
    if (!sink.ok()) {
      ::close(fd);
      return arrow_failure(sink.status(), path);
    }
    // Both the stream and the Parquet writer are kept, because close() must finish the writer
    // before it closes the stream beneath it.
    SegmentWriter w;
    w.path_ = path;
    w.sink_ = *sink;
    QM_ASSIGN_OR_RETURN(w.writer_, from_arrow(parquet::arrow::FileWriter::Open(
                                       *schema, arrow::default_memory_pool(), w.sink_,
                                       segment_writer_properties(compression), segment_arrow_writer_properties()),
                                   path));
    return w;
  });
}

Status SegmentWriter::write(const arrow::RecordBatch& batch) {
  // Each call appends one batch through the open writer; errors name the segment path.
  return guarded([&]() -> Status { return from_arrow(writer_->WriteRecordBatch(batch), path_); });
}

Status SegmentWriter::close() {
  return guarded([&]() -> Status {
    // The writer's Close writes the Parquet footer into the sink, so it must come before the sink
    // is closed; closing the sink first would leave a file without a footer.
    QM_RETURN_IF_ERROR(from_arrow(writer_->Close(), path_));
    QM_RETURN_IF_ERROR(from_arrow(sink_->Close(), path_));
    // The segment must be on disk before any log or manifest names it.
    QM_RETURN_IF_ERROR(util::fsync_path(path_));
    // Syncing the directory makes the new file's entry durable as well as its bytes; an empty
    // parent means a bare file name, so the current directory is synced.
    const std::string dir = util::parent_dir(path_);
    return util::fsync_path(dir.empty() ? "." : dir);
  });
}

Status write_segment_with_compression(const std::string& path, const std::vector<ColumnarDoc>& docs,
                                      const std::optional<core::CompressionConfig>& compression,
                                      const core::TypedColumns& column_types) {
  // All documents become one batch written in a single call, so the entire set is held in memory
  // at once.
  const auto schema = table_doc_schema(column_types);
  QM_ASSIGN_OR_RETURN(auto batch, docs_to_batch(schema, column_types, docs));
  QM_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::create(path, schema, compression));
  // A failed write skips close(), and the file is removed either way; a failure in create()
  // returns before any removal.
  Status st = writer.write(*batch);
  if (st.is_ok()) st = writer.close();
  // A segment that was not written whole is no segment: leave no partial file behind.
  if (!st.is_ok()) (void)util::remove_file(path);  // the write's own error is the one to report
  return st;
}

Result<std::unique_ptr<parquet::arrow::FileReader>> open_parquet(const std::string& path) {
  return guarded([&]() -> Result<std::unique_ptr<parquet::arrow::FileReader>> {
    // The file is opened by descriptor with O_CLOEXEC; an open failure reports errno with the
    // path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::os_err(errno, path, util::os_error_text(errno));
    auto file = arrow::io::ReadableFile::Open(fd);
    if (!file.ok()) {
      ::close(fd);
      // A descriptor no stream took is closed here; this error text comes from Arrow alone and has
      // no path.
      return util::err(arrow_error(file.status()));
    }
    // Pages written with a CRC are verified; pages of older files, written without one, read as before.
    parquet::ReaderProperties props = parquet::default_reader_properties();
    props.set_page_checksum_verification(true);
    parquet::arrow::FileReaderBuilder builder;
    QM_RETURN_IF_ERROR(from_arrow(builder.Open(*file, props)));
    // The memory pool is set on the builder after Open and before Build, which makes the reader.
    builder.memory_pool(arrow::default_memory_pool());
    return from_arrow(builder.Build());
  });
}

Result<std::shared_ptr<arrow::RecordBatch>> SegmentBatchIterator::next() {
  return guarded([&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    // `reader_` is null when no row group is open: the next group is opened, its batches are
    // returned one per call, and an exhausted group resets `reader_` and loops on, so empty row
    // groups are skipped.
    for (;;) {
      if (!reader_) {
        // Past the last group the result is a null batch, and further calls keep returning null
        // because next_row_group_ stays at the count.
        if (next_row_group_ >= file_->num_row_groups()) return std::shared_ptr<arrow::RecordBatch>{};
        current_row_group_ = next_row_group_++;
        auto rb = file_->GetRecordBatchReader({current_row_group_});
        if (!rb.ok()) return row_group_error(path_, current_row_group_, rb.status());
        reader_ = std::move(rb).ValueUnsafe();
      }
      std::shared_ptr<arrow::RecordBatch> batch;
      if (auto st = reader_->ReadNext(&batch); !st.ok()) return row_group_error(path_, current_row_group_, st);
      if (batch) return batch;
      reader_.reset();
    }
  });
}

Result<SegmentBatchIterator> iter_segment_batches(const std::string& path, uint64_t batch_size) {
  return guarded([&]() -> Result<SegmentBatchIterator> {
    SegmentBatchIterator it;
    it.path_ = path;
    QM_ASSIGN_OR_RETURN(it.file_, open_parquet(path));
    // A negative row count from the footer is treated as zero.
    const auto rows = static_cast<uint64_t>(std::max<int64_t>(it.file_->parquet_reader()->metadata()->num_rows(), 0));
    // Batch size is min(batch_size, rows) held within [1, INT32_MAX]: batch_size 0 gives 1,
    // 1,000,000 on a 1,000-row file gives 1000, and an empty file gives 1.
    const uint64_t size = std::clamp<uint64_t>(std::min(batch_size, rows), 1, std::numeric_limits<int32_t>::max());
    it.file_->set_batch_size(static_cast<int64_t>(size));
    QM_ASSIGN_OR_RETURN(it.schema_, file_schema(*it.file_));
    return it;
  });
}

Result<std::vector<ColumnarDoc>> read_segment(const std::string& path) {
  return guarded([&]() -> Result<std::vector<ColumnarDoc>> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    // Every column of every row group is decoded into memory, with an empty second argument to
    // batch_to_docs.
    reader->set_batch_size(kReadBatchRows);
    std::vector<ColumnarDoc> out;
    QM_RETURN_IF_ERROR(for_each_batch(*reader, path, all_row_groups(*reader), nullptr,
                                      [&](const arrow::RecordBatch& batch) -> Status {
                                        QM_ASSIGN_OR_RETURN(auto docs, batch_to_docs(batch, {}));
                                        std::move(docs.begin(), docs.end(), std::back_inserter(out));
                                        return Status::ok();
                                      }));
    return out;
  });
}

Result<uint64_t> parquet_row_count(const std::string& path) {
  return guarded([&]() -> Result<uint64_t> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    // The count is taken from the footer metadata; no data pages are read.
    const int64_t rows = reader->parquet_reader()->metadata()->num_rows();
    if (rows < 0) return util::err("negative row count in Parquet footer");
    return static_cast<uint64_t>(rows);
  });
}

Result<bool> segment_uses_legacy_layout(const std::string& path) {
  return guarded([&]() -> Result<bool> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    QM_ASSIGN_OR_RETURN(auto schema, file_schema(*reader));
    // Only the footer's schema is inspected; no rows are read.
    return is_legacy_arrow_schema(*schema);
  });
}

Result<bool> segment_has_embeddings(const std::string& path) {
  return guarded([&]() -> Result<bool> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    QM_ASSIGN_OR_RETURN(auto schema, file_schema(*reader));
    // A file without an embedding field answers false before any page is read.
    if (schema->GetFieldIndex("embedding") < 0) return false;
    const std::vector<int> columns = leaf_columns(*reader, {"embedding"});
    reader->set_batch_size(kReadBatchRows);
    bool any = false;
    QM_RETURN_IF_ERROR(for_each_batch(*reader, path, all_row_groups(*reader), &columns,
                                      [&](const arrow::RecordBatch& batch) -> Status {
                                        auto col = batch.GetColumnByName("embedding");
                                        // A column that is not a list counts as having no
                                        // embeddings.
                                        if (!col || col->type_id() != arrow::Type::LIST) return Status::ok();
                                        const auto& lists = static_cast<const arrow::ListArray&>(*col);
                                        // The loop stops at the first non-null, non-empty list;
                                        // later batches are still read but not examined once `any`
                                        // is true.
                                        for (int64_t r = 0; r < lists.length() && !any; ++r)
                                          any = !lists.IsNull(r) && lists.value_length(r) > 0;
                                        return Status::ok();
                                      }));
    return any;
  });
}

Result<std::pair<uint64_t, uint64_t>> read_segment_id_bounds(const std::string& path) {
  return guarded([&]() -> Result<std::pair<uint64_t, uint64_t>> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    QM_ASSIGN_OR_RETURN(auto schema, file_schema(*reader));
    if (schema->GetFieldIndex("id") < 0) return util::err("missing id column");
    const std::vector<int> columns = leaf_columns(*reader, {"id"});
    reader->set_batch_size(kReadBatchRows);
    // lo starts at the largest u64 and hi at zero, so the first id sets both.
    uint64_t lo = std::numeric_limits<uint64_t>::max();
    uint64_t hi = 0;
    bool any = false;
    QM_RETURN_IF_ERROR(for_each_batch(*reader, path, all_row_groups(*reader), &columns,
                                      [&](const arrow::RecordBatch& batch) -> Status {
                                        auto col = batch.GetColumnByName("id");
                                        if (!col) return Status::error("missing id column");
                                        // Only a UINT64 id column is accepted; any other type
                                        // fails the whole call.
                                        if (col->type_id() != arrow::Type::UINT64) return Status::error("id type");
                                        const auto& ids = static_cast<const arrow::UInt64Array&>(*col);
                                        for (int64_t r = 0; r < ids.length(); ++r) {
                                          lo = std::min(lo, ids.Value(r));
                                          hi = std::max(hi, ids.Value(r));
                                          any = true;
                                        }
                                        return Status::ok();
                                      }));
    // A file with zero rows has no bounds and is an error, not a pair.
    if (!any) return util::err("segment has no ids");
    return std::make_pair(lo, hi);
  });
}

Result<std::vector<ColumnarDoc>> read_segment_matching_ids(const std::string& path,
                                                           const std::unordered_set<uint64_t>& ids,
                                                           std::optional<std::pair<uint64_t, uint64_t>> id_range) {
  // An empty id set returns at once without opening the file; this also keeps minmax_element below
  // from running on an empty range.
  if (ids.empty()) return std::vector<ColumnarDoc>{};
  return guarded([&]() -> Result<std::vector<ColumnarDoc>> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    QM_ASSIGN_OR_RETURN(auto schema, file_schema(*reader));
    const bool legacy = is_legacy_arrow_schema(*schema);
    const core::TypedColumns types = effective_column_types(*schema, {});
    auto meta = reader->parquet_reader()->metadata();
    const int num_groups = meta->num_row_groups();
    reader->set_batch_size(kReadBatchRows);
    std::vector<ColumnarDoc> out;

    const auto [lo_it, hi_it] = std::minmax_element(ids.begin(), ids.end());
    const uint64_t lo = *lo_it;
    const uint64_t hi = *hi_it;
    const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(meta->num_rows(), 0));
    // The dense path needs `id_range` to cover every requested id and the row count to equal its
    // width; the max-width test stops width + 1 from wrapping. Example: range (100, 199) with 100
    // rows is dense, and id 150 sits at row 50.
    const bool dense = id_range && id_range->first <= id_range->second && id_range->first <= lo &&
                       hi <= id_range->second && id_range->second - id_range->first != std::numeric_limits<uint64_t>::max() &&
                       rows == id_range->second - id_range->first + 1;
    bool aligned = dense;
    if (dense) {
      // Row r holds id min + r: read only the rows asked for, one row group at a time. A file written
      // before rows were sorted by id breaks that rule; the check below then falls back to the scan.
      std::vector<uint64_t> positions;
      positions.reserve(ids.size());
      // Every requested id lies inside the range here, so each position is within the file;
      // sorting lets one forward pass cover groups and batches.
      for (uint64_t id : ids) positions.push_back(id - id_range->first);
      std::sort(positions.begin(), positions.end());
      size_t next = 0;
      uint64_t group_start = 0;
      // group_start is the file offset of group g's first row; a group is read only when the next
      // wanted position falls before its end, and other groups are passed over unread.
      for (int g = 0; g < num_groups && next < positions.size(); ++g) {
        const auto group_rows = static_cast<uint64_t>(std::max<int64_t>(meta->RowGroup(g)->num_rows(), 0));
        const uint64_t group_end = group_start + group_rows;
        if (positions[next] < group_end) {
          uint64_t base = group_start;
          // `base` is the file offset of the current batch's first row, so a position minus base
          // is the row within that batch.
          QM_RETURN_IF_ERROR(for_each_batch(*reader, path, {g}, nullptr, [&](const arrow::RecordBatch& batch) -> Status {
            const uint64_t batch_end = base + static_cast<uint64_t>(batch.num_rows());
            if (next < positions.size() && positions[next] < batch_end) {
              QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, types, legacy, true));
              for (; next < positions.size() && positions[next] < batch_end; ++next) {
                const auto row = static_cast<int64_t>(positions[next] - base);
                // A row whose id is not range start plus its position marks the file unaligned;
                // after that no more documents are decoded and the collected ones are thrown away.
                if (dec.id(row) != id_range->first + positions[next]) aligned = false;
                if (!aligned || !ids.contains(dec.id(row))) continue;
                QM_ASSIGN_OR_RETURN(ColumnarDoc d, dec.doc(row));
                out.push_back(std::move(d));
              }
            }
            base = batch_end;
            return Status::ok();
          }));
          while (next < positions.size() && positions[next] < group_end) ++next;
        }
        group_start = group_end;
      }
      if (aligned) return out;
      // An unaligned file discards the dense results and falls through to the pruned scan below.
      out.clear();
    }

    // Prune row groups whose id statistics exclude every requested id.
    const int id_leaf = meta->schema()->ColumnIndex("id");
    std::vector<int> groups;
    for (int g = 0; g < num_groups; ++g) {
      if (id_leaf >= 0) {
        auto stats = meta->RowGroup(g)->ColumnChunk(id_leaf)->statistics();
        if (stats && stats->HasMinMax()) {
          // A u64 id is stored as Parquet INT64 and plain-encoded as 8 little-endian bytes, which
          // stat_u64 reads back as unsigned.
          auto mn = stat_u64(stats->EncodeMin());
          auto mx = stat_u64(stats->EncodeMax());
          // A group survives whenever its [min, max] meets [lo, hi], even if no requested id is
          // inside it; collect_matching then filters row by row. Example: min 500, max 900 with lo
          // 100, hi 200 is skipped.
          if (mn && mx && (*mx < lo || *mn > hi)) continue;
        }
      }
      groups.push_back(g);
    }
    // Surviving groups are read with all columns.
    QM_RETURN_IF_ERROR(for_each_batch(*reader, path, groups, nullptr, [&](const arrow::RecordBatch& batch) -> Status {
      return collect_matching(batch, types, legacy, ids, out);
    }));
    return out;
  });
}

Result<std::vector<std::pair<uint64_t, std::string>>> read_segment_text_rows(const std::string& path) {
  return guarded([&]() -> Result<std::vector<std::pair<uint64_t, std::string>>> {
    QM_ASSIGN_OR_RETURN(auto reader, open_parquet(path));
    // Only the id and text leaves are read; batch_to_text_rows turns each batch into (id, text)
    // pairs appended in file order.
    const std::vector<int> columns = leaf_columns(*reader, {"id", "text"});
    reader->set_batch_size(kReadBatchRows);
    std::vector<std::pair<uint64_t, std::string>> out;
    QM_RETURN_IF_ERROR(for_each_batch(*reader, path, all_row_groups(*reader), &columns,
                                      [&](const arrow::RecordBatch& batch) -> Status {
                                        QM_ASSIGN_OR_RETURN(auto rows, batch_to_text_rows(batch));
                                        std::move(rows.begin(), rows.end(), std::back_inserter(out));
                                        return Status::ok();
                                      }));
    return out;
  });
}

Status scan_segment_id_metadata(const std::string& path, const core::TypedColumns& column_types,
                                const IdMetadataCallback& callback) {
  // Wrapping scan_impl in guarded also turns an exception thrown from the caller's callback into
  // an error status.
  return guarded([&]() -> Status { return scan_impl(path, column_types, callback); });
}

}  // namespace quelmar::storage
