/*
 * Covers segment files, which are Parquet files written by write_segment_with_compression from
 * ColumnarDoc values and read back by the segment readers. Typed columns declared for a table are
 * split out of each doc's metadata into their own Arrow columns on write and rendered back to
 * strings on read. All other metadata goes to a metadata_json column. The tests cover schema
 * layout and type inference, writer settings, readers that use only the footer, id lookup through
 * row-group statistics or through dense row positions, and damaged or truncated files, which must
 * give errors naming the segment and row group rather than crash.
 */
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <arrow/json/from_string.h>
#include <parquet/arrow/writer.h>
#include <parquet/statistics.h>

#include <fstream>
#include <functional>

#include "quelmar/storage/segment.h"
#include "quelmar/storage/segment_arrow.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

using core::ColumnType;
using core::ColumnTypeSpec;

std::shared_ptr<arrow::Array> array_from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return *arrow::json::ArrayFromJSONString(type, json);
}

ColumnTypeSpec spec(ColumnType t) { return ColumnTypeSpec{t, std::nullopt}; }

ColumnarDoc doc(uint64_t id, std::string text, Metadata metadata = {},
                std::optional<std::vector<float>> embedding = std::nullopt) {
  return ColumnarDoc{id, std::move(text), std::move(metadata), std::move(embedding)};
}

// Returns the raw Arrow table, so layout and null counts can be checked beneath read_segment's
// conversion.
std::shared_ptr<arrow::Table> read_table(const std::string& path) {
  auto reader = open_parquet(path);
  EXPECT_TRUE(reader.is_ok()) << reader.message();
  auto table = (*reader)->ReadTable();
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return *table;
}

class SegmentTest : public ::testing::Test {
 protected:
  // Every segment lives under <dir>/t/segments; the name defaults to the first segment name.
  std::string path(const std::string& name = "seg_00001.parquet") const {
    return util::join_path(util::join_path(dir_.path(), "t/segments"), name);
  }
  TestDir dir_;
};

TEST_F(SegmentTest, SchemaLayoutAndInverseMap) {
  const core::TypedColumns types = {{"year", spec(ColumnType::Int)},
                                    {"emb", ColumnTypeSpec{ColumnType::Vector, 4}},
                                    {"Tags", spec(ColumnType::Text)},
                                    {"year", spec(ColumnType::Text)}};
  // Sorting is bytewise by name, and a repeated name keeps its first spec: year stays Int and the
  // later Text entry is dropped.
  auto sorted = sorted_column_types(types);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].first, "Tags");  // bytewise: upper case first
  EXPECT_EQ(sorted[2], (std::pair<std::string, ColumnTypeSpec>{"year", spec(ColumnType::Int)}));

  // id and text come first, then the typed columns in sorted order (Int as int64, Text as string,
  // Vector as a float list), and finally metadata_json and embedding.
  auto schema = table_doc_schema(types);
  EXPECT_EQ(schema->ToString(),
            "id: uint64 not null\ntext: string not null\nTags: string\nemb: list<item: float>\nyear: int64\n"
            "metadata_json: string\nembedding: list<item: float>");
  // doc_schema, with no typed columns, counts as the legacy layout; a schema with typed columns
  // does not.
  EXPECT_TRUE(is_legacy_arrow_schema(*doc_schema()));
  EXPECT_FALSE(is_legacy_arrow_schema(*schema));

  auto file_schema = arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                                    arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MILLI)),
                                    arrow::field("ts_us", arrow::timestamp(arrow::TimeUnit::MICRO)),
                                    arrow::field("d", arrow::date32()), arrow::field("v", arrow::list(arrow::int32())),
                                    arrow::field("b", arrow::boolean()), arrow::field("i", arrow::int64()),
                                    arrow::field("f", arrow::float64()), arrow::field("small", arrow::int32()),
                                    arrow::field("metadata_json", arrow::utf8())});
  // With no declared types, types are inferred from the file schema. Millisecond timestamps,
  // date32, lists, bool, int64 and float64 map to their own types, while microsecond timestamps
  // and int32 fall back to text. id, text and metadata_json are skipped.
  auto eff = effective_column_types(*file_schema, {});
  std::vector<std::string> got;
  for (const auto& [name, s] : eff) got.push_back(name + ":" + s.manifest_str());
  EXPECT_EQ(got, (std::vector<std::string>{"ts:timestamp", "ts_us:text", "d:date", "v:vector", "b:bool", "i:int",
                                           "f:float", "small:text"}));
  EXPECT_TRUE(effective_column_types(*doc_schema(), {}).empty());
  // Declared types come back sorted by name, so "a" comes first though it was given second.
  EXPECT_EQ(effective_column_types(*file_schema, {{"z", spec(ColumnType::Int)}, {"a", spec(ColumnType::Int)}})[0].first,
            "a");
}

TEST_F(SegmentTest, TypedColumnsSplitOnWriteAndRebuildOnRead) {
  const core::TypedColumns types = {{"year", spec(ColumnType::Int)}, {"tags", spec(ColumnType::Text)}};
  // Keys are lower-cased before matching, so "Year" fills the year column under the lower-case
  // name. Keys without a column stay in the rest map.
  auto [typed, rest] = split_metadata_for_write({{"Year", "2020"}, {"tags", "a"}, {"lang", "en"}}, types);
  EXPECT_EQ(typed, (Metadata{{"year", "2020"}, {"tags", "a"}}));
  EXPECT_EQ(rest, (Metadata{{"lang", "en"}}));
  // A column recorded with upper case never matches a lower-cased key.
  EXPECT_TRUE(split_metadata_for_write({{"Year", "1"}}, {{"Year", spec(ColumnType::Int)}}).first.empty());

  ASSERT_TRUE(write_segment_with_compression(path(), {doc(7, "hello", {{"Year", "2020"}, {"tags", "a"}, {"lang", "en"}})},
                                             std::nullopt, types)
                  .is_ok());
  auto table = read_table(path());
  // year is stored as the integer 2020 in its own column, and metadata_json holds only the untyped
  // lang.
  EXPECT_EQ(table->GetColumnByName("year")->ToString(), "[\n  [\n    2020\n  ]\n]");
  EXPECT_EQ(table->GetColumnByName("metadata_json")->ToString(), "[\n  [\n    \"{\"lang\":\"en\"}\"\n  ]\n]");

  auto docs = read_segment(path());
  ASSERT_TRUE(docs.is_ok()) << docs.message();
  ASSERT_EQ(docs->size(), 1u);
  // Reading merges the typed columns back into metadata, so the key now reads "year" rather than
  // "Year".
  EXPECT_EQ((*docs)[0], doc(7, "hello", {{"year", "2020"}, {"tags", "a"}, {"lang", "en"}}));
}

TEST_F(SegmentTest, TypedValueParsingAndRendering) {
  struct Case {
    ColumnType type;
    std::string written;
    std::optional<std::string> read_back;  // absent: stored as null
  };
  // Int trims spaces and accepts a plus sign, but fractions, empty text and values beyond int64
  // become null. Float renders whole values without a fraction, infinity in lower case and NaN
  // capitalised, and rejects hex. Bool accepts yes/no, t, 1/0 and true/false in any case. Dates
  // take "-" or "/" but not a mix and check the month. Timestamps take a date alone, a T or a
  // space, a Z suffix or a fraction, and are truncated to milliseconds. Vector drops items that do
  // not parse.
  const Case cases[] = {
      {ColumnType::Int, " 42 ", "42"},
      {ColumnType::Int, "+7", "7"},
      {ColumnType::Int, "4.2", std::nullopt},
      {ColumnType::Int, "", std::nullopt},
      {ColumnType::Int, "99999999999999999999", std::nullopt},
      {ColumnType::Float, "1.0", "1"},
      {ColumnType::Float, " 0.25 ", "0.25"},
      {ColumnType::Float, "1e20", "100000000000000000000"},
      {ColumnType::Float, "-INF", "-inf"},
      {ColumnType::Float, "nan", "NaN"},
      {ColumnType::Float, "0x10", std::nullopt},
      {ColumnType::Bool, "Yes", "true"},
      {ColumnType::Bool, "T", "true"},
      {ColumnType::Bool, "1", "true"},
      {ColumnType::Bool, "No", "false"},
      {ColumnType::Bool, "false", "false"},
      {ColumnType::Bool, "0", "false"},
      {ColumnType::Bool, "maybe", std::nullopt},
      {ColumnType::Date, "2024-01-02", "2024-01-02"},
      {ColumnType::Date, "2024/01/02", "2024-01-02"},
      {ColumnType::Date, "2024-01/02", std::nullopt},
      {ColumnType::Date, "2024-13-01", std::nullopt},
      {ColumnType::Date, "1969-12-31", "1969-12-31"},
      {ColumnType::Timestamp, "1970-01-01", "1970-01-01T00:00:00"},
      {ColumnType::Timestamp, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01"},
      {ColumnType::Timestamp, "1970-01-01 00:01", "1970-01-01T00:01:00"},
      {ColumnType::Timestamp, "1970-01-01T00:00:00.5", "1970-01-01T00:00:00.500"},
      {ColumnType::Timestamp, "1969-12-31T23:59:59.1234", "1969-12-31T23:59:59.123"},
      {ColumnType::Timestamp, "1970-01-01T10", std::nullopt},
      {ColumnType::Vector, "1, 2, x, 3", "[1.0,2.0,3.0]"},
      {ColumnType::Vector, "[0.5,0.25]", "[0.5,0.25]"},
      {ColumnType::Vector, "nothing", "[]"},
      {ColumnType::Uuid, " keep as is ", " keep as is "},
      {ColumnType::Json, "{\"a\":1}", "{\"a\":1}"},
  };
  int n = 0;
  // Each case gets its own file with one typed column v. A value that fails to parse is stored as
  // null, so v is missing from the metadata read back.
  for (const Case& c : cases) {
    const std::string p = path("case_" + std::to_string(n++) + ".parquet");
    ASSERT_TRUE(write_segment_with_compression(p, {doc(1, "x", {{"v", c.written}})}, std::nullopt, {{"v", spec(c.type)}})
                    .is_ok());
    auto docs = read_segment(p);
    ASSERT_TRUE(docs.is_ok()) << docs.message();
    auto it = (*docs)[0].metadata.find("v");
    if (c.read_back) {
      ASSERT_NE(it, (*docs)[0].metadata.end()) << c.written;
      EXPECT_EQ(it->second, *c.read_back) << c.written;
    } else {
      EXPECT_EQ(it, (*docs)[0].metadata.end()) << c.written << " -> " << it->second;
    }
  }
  // A vector column without a value holds an empty list, never a null.
  ASSERT_TRUE(write_segment_with_compression(path("vec.parquet"), {doc(1, "x")}, std::nullopt,
                                             {{"v", spec(ColumnType::Vector)}})
                  .is_ok());
  EXPECT_EQ(read_table(path("vec.parquet"))->GetColumnByName("v")->null_count(), 0);
  EXPECT_EQ((*read_segment(path("vec.parquet")))[0].metadata.at("v"), "[]");
}

TEST_F(SegmentTest, EmbeddingColumnNullsAndEmptyLists) {
  ASSERT_TRUE(write_segment_with_compression(path("none.parquet"), {doc(1, "a"), doc(2, "b")}, std::nullopt, {}).is_ok());
  // When no doc has an embedding, the column is all null and each doc reads back with no
  // embedding.
  EXPECT_EQ(read_table(path("none.parquet"))->GetColumnByName("embedding")->null_count(), 2);
  auto none = read_segment(path("none.parquet"));
  ASSERT_TRUE(none.is_ok());
  EXPECT_FALSE((*none)[0].embedding.has_value());

  ASSERT_TRUE(write_segment_with_compression(path("one.parquet"),
                                             {doc(1, "a"), doc(2, "b", {}, std::vector<float>{0.5f, -1.25f}), doc(3, "c")},
                                             std::nullopt, {})
                  .is_ok());
  // Once any doc has an embedding, docs without one are stored as empty lists rather than nulls.
  // They read back as empty vectors, not as nullopt.
  EXPECT_EQ(read_table(path("one.parquet"))->GetColumnByName("embedding")->null_count(), 0);
  auto one = read_segment(path("one.parquet"));
  ASSERT_TRUE(one.is_ok());
  EXPECT_EQ((*one)[0].embedding, std::vector<float>{});
  EXPECT_EQ((*one)[1].embedding, (std::vector<float>{0.5f, -1.25f}));
  EXPECT_EQ((*one)[2].embedding, std::vector<float>{});

  // Only a non-empty list counts as an embedding.
  ASSERT_TRUE(write_segment_with_compression(path("empty.parquet"), {doc(1, "a", {}, std::vector<float>{})},
                                             std::nullopt, {})
                  .is_ok());
  // empty.parquet stores an empty list and still answers false, because only a non-empty list
  // counts.
  for (const auto& [file, expected] : {std::pair{"none.parquet", false}, {"one.parquet", true}, {"empty.parquet", false}}) {
    auto has = segment_has_embeddings(path(file));
    ASSERT_TRUE(has.is_ok()) << has.message();
    EXPECT_EQ(*has, expected) << file;
  }
}

TEST_F(SegmentTest, WriterSettingsAndFooterReaders) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 50; ++i) docs.push_back(doc(100 + i, "text " + std::to_string(i), {{"k", "v"}}));
  // Compression enabled selects zstd; disabled writes uncompressed. Either way column 0, the id
  // column, keeps min/max statistics.
  ASSERT_TRUE(write_segment_with_compression(path("z.parquet"), docs, core::CompressionConfig{true, 123}, {}).is_ok());
  ASSERT_TRUE(write_segment_with_compression(path("u.parquet"), docs, core::CompressionConfig{false, 0},
                                             {{"k", spec(ColumnType::Text)}})
                  .is_ok());
  for (const auto& [name, codec] : {std::pair{"z.parquet", parquet::Compression::ZSTD},
                                    std::pair{"u.parquet", parquet::Compression::UNCOMPRESSED}}) {
    auto reader = open_parquet(path(name));
    ASSERT_TRUE(reader.is_ok());
    auto meta = (*reader)->parquet_reader()->metadata();
    EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(0)->compression(), codec);
    auto stats = meta->RowGroup(0)->ColumnChunk(0)->statistics();
    ASSERT_TRUE(stats && stats->HasMinMax());
  }
  EXPECT_EQ(*parquet_row_count(path("z.parquet")), 50u);
  // z declares no typed columns, so it uses the legacy layout; u declares k as text and does not.
  EXPECT_TRUE(*segment_uses_legacy_layout(path("z.parquet")));
  EXPECT_FALSE(*segment_uses_legacy_layout(path("u.parquet")));
  EXPECT_EQ(*read_segment_id_bounds(path("u.parquet")), (std::pair<uint64_t, uint64_t>{100, 149}));

  // An empty segment is still a valid file with zero rows and reads as no docs. Only the id bounds
  // fail, with a fixed message.
  ASSERT_TRUE(write_segment_with_compression(path("empty.parquet"), {}, std::nullopt, {}).is_ok());
  EXPECT_EQ(*parquet_row_count(path("empty.parquet")), 0u);
  EXPECT_TRUE(read_segment(path("empty.parquet"))->empty());
  auto bounds = read_segment_id_bounds(path("empty.parquet"));
  ASSERT_FALSE(bounds.is_ok());
  EXPECT_EQ(bounds.message(), "segment has no ids");

  auto text_rows = read_segment_text_rows(path("u.parquet"));
  ASSERT_TRUE(text_rows.is_ok());
  // Each text row pairs an id with its text in row order, so index 3 is id 103.
  EXPECT_EQ((*text_rows)[3], (std::pair<uint64_t, std::string>{103, "text 3"}));
}

TEST_F(SegmentTest, TypedFileReadWithoutTableTypesAndScan) {
  const core::TypedColumns types = {{"price", spec(ColumnType::Float)}, {"day", spec(ColumnType::Date)}};
  ASSERT_TRUE(write_segment_with_compression(path(),
                                             {doc(1, "a", {{"price", "2.5"}, {"day", "2024-01-02"}, {"x", "y"}}),
                                              doc(2, "b", {{"price", "oops"}})},
                                             std::nullopt, types)
                  .is_ok());
  // No types are passed, so the file's own column types rebuild price and day, and x comes from
  // metadata_json.
  auto docs = read_segment(path());
  ASSERT_TRUE(docs.is_ok());
  EXPECT_EQ((*docs)[0].metadata, (Metadata{{"price", "2.5"}, {"day", "2024-01-02"}, {"x", "y"}}));
  // "oops" failed to parse as a float, so price is null for doc 2 and it has no metadata left.
  EXPECT_TRUE((*docs)[1].metadata.empty());

  std::vector<std::pair<uint64_t, Metadata>> seen;
  ASSERT_TRUE(scan_segment_id_metadata(path(), {}, [&](uint64_t id, const Metadata& m) { seen.emplace_back(id, m); })
                  .is_ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, (*docs)[0].metadata);
  // With the table's types only those columns are rebuilt.
  seen.clear();
  ASSERT_TRUE(scan_segment_id_metadata(path(), {{"price", spec(ColumnType::Float)}},
                                       [&](uint64_t id, const Metadata& m) { seen.emplace_back(id, m); })
                  .is_ok());
  // day is dropped because it is not in the given types, while the untyped x in metadata_json is
  // kept.
  EXPECT_EQ(seen[0].second, (Metadata{{"price", "2.5"}, {"x", "y"}}));
  // A column whose stored type differs from the table's type contributes nothing.
  seen.clear();
  ASSERT_TRUE(scan_segment_id_metadata(path(), {{"price", spec(ColumnType::Int)}},
                                       [&](uint64_t id, const Metadata& m) { seen.emplace_back(id, m); })
                  .is_ok());
  EXPECT_EQ(seen[0].second, (Metadata{{"x", "y"}}));
  // The callback's error ends the scan.
  int calls = 0;
  auto st = scan_segment_id_metadata(path(), {}, [&](uint64_t, const Metadata&) {
                                       ++calls;
                                       return util::Status::error("stop");
                                     });
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.message(), "stop");
  // The callback's error is returned unchanged, and no second row is visited.
  EXPECT_EQ(calls, 1);
}

TEST_F(SegmentTest, BatchConversionErrors) {
  auto ids = array_from_json(arrow::uint64(), "[1]");
  auto i64 = array_from_json(arrow::int64(), "[1]");
  auto text = array_from_json(arrow::utf8(), "[\"t\"]");
  auto large = array_from_json(arrow::large_utf8(), "[\"t\"]");
  auto emb = array_from_json(arrow::list(arrow::float32()), "[null]");
  using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;
  auto make = [](Columns cols) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (auto& [n, a] : cols) {
      fields.push_back(arrow::field(n, a->type()));
      arrays.push_back(a);
    }
    return arrow::RecordBatch::Make(arrow::schema(fields), 1, arrays);
  };
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    const char* message;
  };
  // id must be uint64 and text utf8, so large_utf8 is rejected. A metadata_json column must be
  // utf8 holding a JSON object whose values are all strings.
  const Case cases[] = {
      {make(Columns{{"text", text}}), "missing id column"},
      {make(Columns{{"id", i64}, {"text", text}}), "id type"},
      {make(Columns{{"id", ids}}), "missing text column"},
      {make(Columns{{"id", ids}, {"text", large}}), "text type"},
      {make(Columns{{"id", ids}, {"text", text}, {"metadata_json", i64}, {"embedding", emb}}), "metadata_json type"},
      {make(Columns{{"id", ids}, {"text", text}, {"metadata_json", array_from_json(arrow::utf8(), "[\"{bad\"]")},
             {"embedding", emb}}),
       "parse error"},
      {make(Columns{{"id", ids}, {"text", text}, {"metadata_json", array_from_json(arrow::utf8(), "[\"{\\\"a\\\":1}\"]")},
             {"embedding", emb}}),
       "invalid type: integer `1`, expected a string"},
      {make(Columns{{"id", ids}, {"text", text}, {"metadata_json", array_from_json(arrow::utf8(), "[\"[1]\"]")},
             {"embedding", emb}}),
       "expected an object"},
  };
  for (const Case& c : cases) {
    auto docs = batch_to_docs(*c.batch, {});
    ASSERT_FALSE(docs.is_ok()) << c.message;
    EXPECT_NE(docs.message().find(c.message), std::string::npos) << docs.message();
  }
  // Legacy layout requires metadata_json to be Utf8; a null value is empty metadata.
  auto ok = batch_to_docs(*make(Columns{{"id", ids}, {"text", text}, {"metadata_json", array_from_json(arrow::utf8(), "[null]")},
                                 {"embedding", emb}}),
                          {});
  ASSERT_TRUE(ok.is_ok()) << ok.message();
  EXPECT_TRUE((*ok)[0].metadata.empty());
  // A typed layout without metadata_json is fine.
  auto typed = batch_to_docs(*make(Columns{{"id", ids}, {"text", text}, {"n", i64}}), {});
  ASSERT_TRUE(typed.is_ok()) << typed.message();
  // The untyped int64 column n is rendered as the string "1" in metadata.
  EXPECT_EQ((*typed)[0].metadata, (Metadata{{"n", "1"}}));
  auto row = row_metadata_from_batch(*make(Columns{{"id", ids}, {"text", text}, {"n", i64}}), {}, 5);
  // Row 5 is past the end of a one-row batch, so the call fails.
  EXPECT_FALSE(row.is_ok());
}

// Writes `docs` with row groups of `group_rows` rows.
void write_grouped(const std::string& p, const std::vector<ColumnarDoc>& docs, int64_t group_rows) {
  auto schema = table_doc_schema({});
  auto batch = docs_to_batch(schema, {}, docs);
  ASSERT_TRUE(batch.is_ok());
  auto table = *arrow::Table::FromRecordBatches({*batch});
  ASSERT_TRUE(util::create_dir_all(util::parent_dir(p)).is_ok());
  auto out = *arrow::io::FileOutputStream::Open(p);
  // Uses the segment writer settings, so the file matches a real segment except for its row-group
  // size.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, group_rows,
                                         segment_writer_properties(std::nullopt), segment_arrow_writer_properties())
                  .ok());
  ASSERT_TRUE(out->Close().ok());
}

// Overwrites the data of every column chunk of one row group with garbage.
void damage_row_group(const std::string& p, int group) {
  auto reader = open_parquet(p);
  ASSERT_TRUE(reader.is_ok());
  auto rg = (*reader)->parquet_reader()->metadata()->RowGroup(group);
  // Opened for both reading and writing, so the file is not truncated and only the chunk bytes
  // change.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  for (int c = 0; c < rg->num_columns(); ++c) {
    auto cc = rg->ColumnChunk(c);
    // A chunk's bytes begin at its dictionary page when it has one, else at its first data page.
    // total_compressed_size bytes from there are overwritten with 0xff. The footer is left intact,
    // so the metadata still reads.
    const int64_t start = cc->has_dictionary_page() ? cc->dictionary_page_offset() : cc->data_page_offset();
    f.seekp(start);
    const std::string junk(static_cast<size_t>(cc->total_compressed_size()), '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

TEST_F(SegmentTest, ReadMatchingIdsDenseAndStatisticsPaths) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 300; ++i) docs.push_back(doc(1000 + i, "d" + std::to_string(i)));
  write_grouped(path("g.parquet"), docs, 100);
  ASSERT_EQ((*open_parquet(path("g.parquet")))->num_row_groups(), 3);
  // Row group 0 (ids 1000..1099) is unreadable: only readers that skip it succeed.
  damage_row_group(path("g.parquet"), 0);
  // read_segment reads every group, so damage in group 0 fails the whole read.
  EXPECT_FALSE(read_segment(path("g.parquet")).is_ok());

  auto ids_of = [](const std::vector<ColumnarDoc>& ds) {
    std::vector<uint64_t> out;
    for (const auto& d : ds) out.push_back(d.id);
    return out;
  };
  // Statistics path (no range).
  auto stats = read_segment_matching_ids(path("g.parquet"), {1250, 1150, 1299, 5000}, std::nullopt);
  ASSERT_TRUE(stats.is_ok()) << stats.message();
  // With no range, the statistics pick groups 1 and 2 and skip damaged group 0. 5000 matches no
  // group, and results come back sorted by id.
  EXPECT_EQ(ids_of(*stats), (std::vector<uint64_t>{1150, 1250, 1299}));
  EXPECT_EQ((*stats)[0].text, "d150");
  // Dense path (the range spans exactly the file's rows).
  auto dense = read_segment_matching_ids(path("g.parquet"), {1299, 1100, 1101, 1199, 1200}, std::pair{1000ull, 1299ull});
  ASSERT_TRUE(dense.is_ok()) << dense.message();
  EXPECT_EQ(ids_of(*dense), (std::vector<uint64_t>{1100, 1101, 1199, 1200, 1299}));
  EXPECT_EQ((*dense)[2].text, "d199");
  // Asking for a row in the damaged group reports the damage.
  EXPECT_FALSE(read_segment_matching_ids(path("g.parquet"), {1005}, std::pair{1000ull, 1299ull}).is_ok());
  EXPECT_TRUE(read_segment_matching_ids(path("g.parquet"), {}, std::nullopt)->empty());

  // A file with gaps in its ids: the range width differs from the row count, so statistics are used and
  // the answer is still exact.
  std::vector<ColumnarDoc> gappy = {doc(1, "a"), doc(5, "b"), doc(9, "c")};
  // Two rows per group gives groups {1, 5} and {9}.
  write_grouped(path("gap.parquet"), gappy, 2);
  // The range 1..9 is 9 wide over 3 rows, so lookup falls back to statistics and finds 5 and 9.
  auto gap = read_segment_matching_ids(path("gap.parquet"), {5, 9, 3}, std::pair{1ull, 9ull});
  ASSERT_TRUE(gap.is_ok());
  EXPECT_EQ(ids_of(*gap), (std::vector<uint64_t>{5, 9}));
  // A wrong dense assumption (range matches the row count but ids are not consecutive) returns only
  // the rows that really hold the asked ids.
  auto wrong = read_segment_matching_ids(path("gap.parquet"), {2, 3}, std::pair{1ull, 3ull});
  ASSERT_TRUE(wrong.is_ok());
  EXPECT_TRUE(wrong->empty());
}

TEST_F(SegmentTest, DamagedFilesGiveErrorsNeverCrash) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 40; ++i) docs.push_back(doc(i, "text " + std::to_string(i), {{"k", std::to_string(i)}}, std::vector<float>{1.0f, 2.0f}));
  const std::string good = path("good.parquet");
  // k is stored as an Int column, with zstd enabled.
  ASSERT_TRUE(write_segment_with_compression(good, docs, core::CompressionConfig{true, 0}, {{"k", spec(ColumnType::Int)}}).is_ok());
  const std::string bytes = *util::read_file(good);

  auto all_readers_fail = [&](const std::string& p) {
    EXPECT_FALSE(read_segment(p).is_ok());
    EXPECT_FALSE(parquet_row_count(p).is_ok());
    EXPECT_FALSE(segment_uses_legacy_layout(p).is_ok());
    EXPECT_FALSE(read_segment_id_bounds(p).is_ok());
    EXPECT_FALSE(read_segment_matching_ids(p, {1}, std::nullopt).is_ok());
    EXPECT_FALSE(read_segment_text_rows(p).is_ok());
    EXPECT_FALSE(scan_segment_id_metadata(p, {}, [](uint64_t, const Metadata&) {}).is_ok());
    EXPECT_FALSE(iter_segment_batches(p, 10).is_ok());
  };
  auto missing = read_segment(path("missing.parquet"));
  ASSERT_FALSE(missing.is_ok());
  // A missing file gives the operating system's message with its error number.
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
  all_readers_fail(path("missing.parquet"));

  const std::string bad = path("bad.parquet");
  // Covers an empty file, bare magic, foreign bytes, and the file cut by half, by one byte and by
  // nine bytes. Every cut breaks the trailing four-byte footer length and "PAR1" magic, so each
  // reader must fail rather than return data.
  for (const std::string& content : {std::string(), std::string("PAR1"), std::string("not a parquet file at all"),
                                     bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 1),
                                     bytes.substr(0, bytes.size() - 9)}) {
    ASSERT_TRUE(util::replace_file(bad, content, "tmp", false).is_ok());
    all_readers_fail(bad);
  }
  // Damage anywhere: every reader returns (an error or some data), none crashes.
  for (size_t pos = 0; pos < bytes.size(); pos += 7) {
    std::string damaged = bytes;
    damaged[pos] = static_cast<char>(damaged[pos] ^ 0x5a);
    ASSERT_TRUE(util::replace_file(bad, damaged, "tmp", false).is_ok());
    (void)read_segment(bad);
    (void)read_segment_id_bounds(bad);
    (void)read_segment_matching_ids(bad, {3, 30}, std::pair{0ull, 39ull});
    (void)scan_segment_id_metadata(bad, {}, [](uint64_t, const Metadata&) {});
  }
  // The damaged footer length is reported with the reader's message.
  std::string footer = bytes;
  // size - 6 falls inside the four-byte footer length that precedes the final magic, so the length
  // becomes far larger than the file.
  footer[footer.size() - 6] = '\x7f';
  ASSERT_TRUE(util::replace_file(bad, footer, "tmp", false).is_ok());
  auto r = parquet_row_count(bad);
  ASSERT_FALSE(r.is_ok());
  EXPECT_FALSE(r.message().empty());
}

TEST_F(SegmentTest, DamagedPageIsAnErrorNamingSegmentAndRowGroup) {
  // Two row groups, written with the segment writer settings.
  const auto schema = table_doc_schema({});
  {
    ASSERT_TRUE(util::create_dir_all(util::parent_dir(path())).is_ok());
    auto sink = arrow::io::FileOutputStream::Open(path());
    ASSERT_TRUE(sink.ok());
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                   segment_writer_properties(std::nullopt),
                                                   segment_arrow_writer_properties());
    ASSERT_TRUE(writer.ok());
    auto first = docs_to_batch(schema, {}, {doc(0, "mu eta alpha"), doc(1, "mu eta beta")});
    auto second = docs_to_batch(schema, {}, {doc(2, "nu zeta gamma"), doc(3, "nu zeta delta")});
    ASSERT_TRUE(first.is_ok() && second.is_ok());
    ASSERT_TRUE((*writer)->WriteRecordBatch(**first).ok());
    // Starting a new buffered row group between the writes puts docs 0–1 in row group 0 and docs
    // 2–3 in row group 1.
    ASSERT_TRUE((*writer)->NewBufferedRowGroup().ok());
    ASSERT_TRUE((*writer)->WriteRecordBatch(**second).ok());
    ASSERT_TRUE((*writer)->Close().ok());
    ASSERT_TRUE((*sink)->Close().ok());
  }
  auto bytes = util::read_file(path());
  ASSERT_TRUE(bytes.is_ok());
  ASSERT_EQ(read_segment(path())->size(), 4u);

  // Readers that touch the text column; the id-only readers never read the damaged pages.
  const std::vector<std::pair<const char*, std::function<util::Status(const std::string&)>>> readers = {
      {"read_segment", [](const std::string& p) { return read_segment(p).status(); }},
      {"read_segment_matching_ids",
       [](const std::string& p) { return read_segment_matching_ids(p, {0, 3}, std::nullopt).status(); }},
      {"dense ids", [](const std::string& p) { return read_segment_matching_ids(p, {0, 3}, std::pair{0ull, 3ull}).status(); }},
      {"read_segment_text_rows", [](const std::string& p) { return read_segment_text_rows(p).status(); }},
      {"iter_segment_batches",
       [](const std::string& p) -> util::Status {
         QM_ASSIGN_OR_RETURN(SegmentBatchIterator it, iter_segment_batches(p, 10));
         for (;;) {
           QM_ASSIGN_OR_RETURN(auto batch, it.next());
           if (!batch) return util::Status::ok();
         }
       }},
  };
  // A bit flipped inside a text value ("eta" -> "uta"), in either row group.
  const std::string bad = path("seg_00002.parquet");
  for (const auto& [needle, group] : {std::pair{"eta alpha", 0}, std::pair{"zeta delta", 1}}) {
    std::string damaged = *bytes;
    const size_t at = damaged.find(needle);
    ASSERT_NE(at, std::string::npos) << needle;
    // For "zeta delta" the offset of 1 targets the "e" of zeta, so both cases flip an "e" to "u".
    damaged[at + (needle[0] == 'z' ? 1 : 0)] ^= 0x10;
    ASSERT_TRUE(util::replace_file(bad, damaged, "tmp", false).is_ok());
    // Every reader's message must begin with this prefix naming the file and the damaged group.
    const std::string named = "segment " + bad + " row group " + std::to_string(group) + ": ";
    for (const auto& [name, read] : readers) {
      const util::Status st = read(bad);
      ASSERT_FALSE(st.is_ok()) << name << " row group " << group;
      EXPECT_EQ(st.message().rfind(named, 0), 0u) << name << ": " << st.message();
    }
    EXPECT_TRUE(read_segment_id_bounds(bad).is_ok());
  }
}

TEST_F(SegmentTest, SegmentsWithoutPageChecksumsStillRead) {
  // As segments were written before pages carried checksums.
  const auto schema = table_doc_schema({});
  auto batch = docs_to_batch(schema, {}, {doc(7, "mu eta"), doc(8, "nu")});
  ASSERT_TRUE(batch.is_ok());
  ASSERT_TRUE(util::create_dir_all(util::parent_dir(path())).is_ok());
  auto sink = arrow::io::FileOutputStream::Open(path());
  ASSERT_TRUE(sink.ok());
  // Default writer properties, unlike segment_writer_properties, write pages without checksums,
  // and the readers must still accept such files.
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                 parquet::WriterProperties::Builder().build(),
                                                 segment_arrow_writer_properties());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->WriteRecordBatch(**batch).ok());
  ASSERT_TRUE((*writer)->Close().ok());
  ASSERT_TRUE((*sink)->Close().ok());
  auto docs = read_segment(path());
  ASSERT_TRUE(docs.is_ok()) << docs.message();
  EXPECT_EQ(*docs, (std::vector<ColumnarDoc>{doc(7, "mu eta"), doc(8, "nu")}));
  // The range 7..8 over two rows puts id 8 at row 1.
  auto matched = read_segment_matching_ids(path(), {8}, std::pair{7ull, 8ull});
  ASSERT_TRUE(matched.is_ok()) << matched.message();
  EXPECT_EQ(*matched, (std::vector<ColumnarDoc>{doc(8, "nu")}));
}

TEST_F(SegmentTest, Bm25SnapshotFromSegmentMatchesDirectBuild) {
  std::vector<ColumnarDoc> docs = {doc(10, "Red fox jumps"), doc(11, "red red wine"), doc(12, "")};
  ASSERT_TRUE(write_segment_with_compression(path(), docs, std::nullopt, {}).is_ok());
  auto snap = bm25_snapshot_from_segment(path(), sparse::TokenizerKind::kAscii);
  ASSERT_TRUE(snap.is_ok()) << snap.message();
  sparse::Bm25Builder direct;
  for (const auto& d : docs) direct.add(d.id, d.text);
  // The snapshot built from the file's texts equals one built straight from the same ids and
  // texts. The empty text of doc 12 still counts toward doc_count.
  EXPECT_EQ(*snap, std::move(direct).finish());
  EXPECT_EQ(snap->doc_count, 3u);
  EXPECT_FALSE(bm25_snapshot_from_segment(path("missing.parquet"), sparse::TokenizerKind::kAscii).is_ok());
}

TEST_F(SegmentTest, BatchIteratorBoundsBatchSize) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 25; ++i) docs.push_back(doc(i, "t"));
  ASSERT_TRUE(write_segment_with_compression(path(), docs, std::nullopt, {}).is_ok());
  auto it = iter_segment_batches(path(), 10);
  ASSERT_TRUE(it.is_ok()) << it.message();
  std::vector<int64_t> sizes;
  for (;;) {
    auto b = it->next();
    ASSERT_TRUE(b.is_ok());
    if (!*b) break;
    sizes.push_back((*b)->num_rows());
  }
  // 25 rows read in batches of at most 10 give 10, 10 and 5, then next yields no batch.
  EXPECT_EQ(sizes, (std::vector<int64_t>{10, 10, 5}));
  auto whole = iter_segment_batches(path(), 1000);
  ASSERT_TRUE(whole.is_ok());
  // A bound larger than the file returns all 25 rows in one batch.
  EXPECT_EQ((*whole->next())->num_rows(), 25);
}

}  // namespace
}  // namespace quelmar::storage
