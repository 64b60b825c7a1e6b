// What page checksums cost a segment: writing with and without a CRC per page, reading with and without
// verifying it, on the same documents (text, metadata and a 64-float embedding each).
#include <benchmark/benchmark.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "quelmar/storage/segment_arrow.h"

namespace {

using quelmar::storage::ColumnarDoc;

// Serves as both the batch size and the per-iteration item count reported by both benchmarks.
constexpr size_t kDocs = 20000;

// The fixed seed makes every call return identical documents. Each document has id i, thirty words
// from the eight below, one metadata entry and a 64-float embedding, so writes and reads always
// compare the same bytes.
std::vector<ColumnarDoc> bench_docs() {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  static const char* const kWords[] = {"river", "stone", "cloud", "ember", "maple", "orbit", "quartz", "lantern"};
  std::vector<ColumnarDoc> docs(kDocs);
  for (size_t i = 0; i < kDocs; ++i) {
    auto& d = docs[i];
    d.id = i;
    // rng() % 8 picks one of the eight words. Each text ends with a trailing space.
    for (int w = 0; w < 30; ++w) d.text += std::string(kWords[rng() % 8]) + " ";
    d.metadata["lang"] = "en";
    d.embedding.emplace(64);
    for (float& x : *d.embedding) x = normal(rng);
  }
  return docs;
}

// The process id keeps concurrent runs from writing to the same file.
std::string bench_path(const char* name) { return "/tmp/quelmar_segment_bench_" + std::to_string(::getpid()) + name; }

// Starts from the segment's own writer properties, passing a compression config only when zstd is
// requested.
std::shared_ptr<parquet::WriterProperties> writer_props(bool checksum, bool zstd) {
  std::optional<quelmar::core::CompressionConfig> compression;
  if (zstd) compression = quelmar::core::CompressionConfig{.enabled = true};
  parquet::WriterProperties::Builder b(*quelmar::storage::segment_writer_properties(compression));
  // Only the off case is forced here. With checksum true, whatever the segment properties already
  // set stands.
  if (!checksum) b.disable_page_checksum();
  return b.build();
}

// The write and close statuses are discarded, so a failed write shows up only as an odd timing.
void write_file(const std::string& path, const arrow::RecordBatch& batch, bool checksum, bool zstd) {
  auto sink = *arrow::io::FileOutputStream::Open(path);
  auto writer = *parquet::arrow::FileWriter::Open(*batch.schema(), arrow::default_memory_pool(), sink,
                                                  writer_props(checksum, zstd),
                                                  quelmar::storage::segment_arrow_writer_properties());
  (void)writer->WriteRecordBatch(batch);
  (void)writer->Close();
  (void)sink->Close();
}

std::shared_ptr<arrow::RecordBatch> bench_batch() {
  const auto schema = quelmar::storage::table_doc_schema({});
  return *quelmar::storage::docs_to_batch(schema, {}, bench_docs());
}

// range(0): page checksums on; range(1): zstd level 1.
void BM_SegmentWrite(benchmark::State& state) {
  // The batch is converted once outside the loop, so only the Parquet write is timed.
  const auto batch = bench_batch();
  const std::string path = bench_path("_write.parquet");
  // Each iteration overwrites the same file, and the file is unlinked after the loop.
  for (auto _ : state) write_file(path, *batch, state.range(0) != 0, state.range(1) != 0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  ::unlink(path.c_str());
}
BENCHMARK(BM_SegmentWrite)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"crc", "zstd"})->Unit(benchmark::kMillisecond);

// A file written with checksums, read whole; range(0): verify them; range(1): zstd level 1.
void BM_SegmentRead(benchmark::State& state) {
  const std::string path = bench_path("_read.parquet");
  // The file is always written with checksums, so the runs differ only in whether the reader
  // verifies them.
  write_file(path, *bench_batch(), true, state.range(1) != 0);
  parquet::ReaderProperties props = parquet::default_reader_properties();
  props.set_page_checksum_verification(state.range(0) != 0);
  for (auto _ : state) {
    // A new builder and reader each iteration keep file opening and footer parsing inside the
    // timing.
    parquet::arrow::FileReaderBuilder builder;
    (void)builder.Open(*arrow::io::ReadableFile::Open(path), props);
    auto reader = *builder.Build();
    std::shared_ptr<arrow::Table> table;
    (void)reader->ReadTable(&table);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  ::unlink(path.c_str());
}
BENCHMARK(BM_SegmentRead)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"verify", "zstd"})->Unit(benchmark::kMillisecond);

}  // namespace
