/*
 * Tests Arrow ingestion end to end. ingest_pytable turns batches into documents with metadata and
 * embeddings, check_declared_metadata checks values against declared column types,
 * record_batch_to_columnar is the bulk path with its own id handling, explicit_batch_ids reads an
 * id column, and import_arrow_stream reads batches through the Arrow C stream interface. The
 * helpers arr and batch build record batches from JSON literals. The expected strings fix how each
 * Arrow type is printed as metadata, and which columns are kept out of it.
 */
#include "quelmar/storage/arrow_ingest.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

namespace quelmar::storage {
namespace {

// Parses a JSON literal into an array of the given type and reports a parse failure as a test
// failure.
std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return *a;
}

// Field types come from the arrays. The row count comes from the first column, or is 0 when there
// are no columns, so callers keep every column the same length.
ArrowBatch batch(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [n, a] : cols) {
    fields.push_back(arrow::field(n, a->type()));
    arrays.push_back(a);
  }
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return ArrowBatch{arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays)};
}

// text and id never become metadata. A float64 of 1.0 prints "1", booleans print "1" or "0", and
// lists print as JSON. The null f32 in row 1 leaves that key out of the map rather than storing an
// empty value.
TEST(ArrowIngestTest, MetadataColumnsByType) {
  auto b = batch({{"text", arr(arrow::utf8(), R"(["a", "b"])")},
                  {"year", arr(arrow::int64(), "[2020, -5]")},
                  {"score", arr(arrow::float64(), "[1.0, 0.25]")},
                  {"f32", arr(arrow::float32(), "[0.1, null]")},
                  {"u", arr(arrow::uint32(), "[7, 8]")},
                  {"tags", arr(arrow::list(arrow::utf8()), R"([["x"], []])")},
                  {"flag", arr(arrow::boolean(), "[true, false]")},
                  {"id", arr(arrow::int64(), "[1, 2]")}});
  auto docs = ingest_pytable({b});
  ASSERT_TRUE(docs.is_ok()) << docs.message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].metadata, (core::Metadata{{"year", "2020"}, {"score", "1"}, {"f32", "0.1"}, {"u", "7"},
                                                 {"tags", "[\"x\"]"}, {"flag", "1"}}));
  EXPECT_EQ((*docs)[1].metadata,
            (core::Metadata{{"year", "-5"}, {"score", "0.25"}, {"u", "8"}, {"tags", "[]"}, {"flag", "0"}}));
  EXPECT_FALSE((*docs)[0].embedding.has_value());
}

// date32 counts days from 1970-01-01, so 19724 is 2024-01-02. The UTC microsecond timestamp 1500
// prints with a 0.001500 fraction and a Z, while the zoneless second timestamp -1 has no Z.
// Structs and maps print as compact JSON, with a map becoming an object keyed by its keys.
TEST(ArrowIngestTest, DatesNestedValuesAndRefusedTypes) {
  auto b = batch({{"text", arr(arrow::utf8(), R"(["a"])")},
                  {"day", arr(arrow::date32(), "[19724]")},
                  {"at", arr(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[1500]")},
                  {"local", arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[-1]")},
                  {"point", arr(arrow::struct_({arrow::field("x", arrow::int8()), arrow::field("tags", arrow::list(arrow::utf8()))}),
                                R"([{"x": 1, "tags": ["p", null]}])")},
                  {"pairs", arr(arrow::map(arrow::utf8(), arrow::float64()), R"([[["k", 0.5]]])")}});
  auto docs = ingest_pytable({b});
  ASSERT_TRUE(docs.is_ok()) << docs.message();
  EXPECT_EQ((*docs)[0].metadata, (core::Metadata{{"day", "2024-01-02"},
                                                 {"at", "1970-01-01T00:00:00.001500Z"},
                                                 {"local", "1969-12-31T23:59:59"},
                                                 {"point", R"({"x":1,"tags":["p",null]})"},
                                                 {"pairs", R"({"k":0.5})"}}));

  // One binary column fails the whole ingest with kWrongType and names the column.
  auto binary = ingest_pytable({batch({{"text", arr(arrow::utf8(), R"(["a"])")}, {"raw", arr(arrow::binary(), R"(["x"])")}})});
  ASSERT_FALSE(binary.is_ok());
  EXPECT_EQ(binary.code(), util::ErrorCode::kWrongType);
  EXPECT_NE(binary.message().find("column 'raw': Arrow type binary cannot be stored as metadata"), std::string::npos);
}

// Row numbers run across batches: the second batch holds rows 2 to 4. Row 3's "3" fits Int, and
// row 4's "4.5" is the first failure.
TEST(ArrowIngestTest, DeclaredTypesAreCheckedWithRowsCountedOverBatches) {
  const core::TypedColumns types = {{"year", {core::ColumnType::Int, std::nullopt}}};
  auto first = batch({{"text", arr(arrow::utf8(), R"(["a", "b"])")}, {"Year", arr(arrow::int64(), "[1, 2]")}});
  auto second = batch({{"text", arr(arrow::utf8(), R"(["", "c", "d"])")}, {"year", arr(arrow::utf8(), R"(["x", "3", "4.5"])")}});
  EXPECT_TRUE(check_declared_metadata({first}, types).is_ok());
  // Row 2 holds "x" but no text, so it is not stored and not checked.
  const util::Status st = check_declared_metadata({first, second}, types);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.code(), util::ErrorCode::kInvalidArgument);
  // Only the first 44 characters are compared, so the rest of the message can change freely.
  EXPECT_EQ(st.message().substr(0, 44), "row 4, field 'year': '4.5' does not fit its ");
  // Without declared types, nothing is checked, even the "x" and "4.5" values.
  EXPECT_TRUE(check_declared_metadata({second}, {}).is_ok());
}

// Empty texts are skipped, and large_utf8 counts as text. A null text is an error that gives its
// row. A non-string text column gets the same error at row 0. A batch with no text column is
// refused by ingest_pytable, but the bulk path returns an empty result for an empty batch.
TEST(ArrowIngestTest, TextRules) {
  auto skipped = ingest_pytable({batch({{"text", arr(arrow::large_utf8(), R"(["a", "", "c"])")}})});
  ASSERT_TRUE(skipped.is_ok());
  ASSERT_EQ(skipped->size(), 2u);
  EXPECT_EQ((*skipped)[1].text, "c");

  auto null_text = ingest_pytable({batch({{"text", arr(arrow::utf8(), R"(["a", "b", null])")}})});
  ASSERT_FALSE(null_text.is_ok());
  EXPECT_EQ(null_text.message(), "missing text at row 2");
  auto not_string = record_batch_to_columnar(batch({{"text", arr(arrow::int64(), "[1]")}}), 0);
  ASSERT_FALSE(not_string.is_ok());
  EXPECT_EQ(not_string.message(), "missing text at row 0");
  auto none = ingest_pytable({batch({{"body", arr(arrow::utf8(), R"(["a"])")}})});
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.message(), "Arrow batch requires a Utf8 text column");
  EXPECT_TRUE(record_batch_to_columnar(batch({{"body", arr(arrow::utf8(), "[]")}}), 0)->empty());
}

// A null list gives no embedding rather than an empty one.
TEST(ArrowIngestTest, EmbeddingColumns) {
  auto text = arr(arrow::utf8(), R"(["a", "b"])");
  // "vector" takes the role when there is no "embedding"; neither is metadata.
  auto only_vector = ingest_pytable({batch({{"text", text}, {"vector", arr(arrow::list(arrow::float32()), "[[1, 2], null]")}})});
  ASSERT_TRUE(only_vector.is_ok());
  EXPECT_EQ((*only_vector)[0].embedding, (std::vector<float>{1, 2}));
  EXPECT_FALSE((*only_vector)[1].embedding.has_value());
  EXPECT_TRUE((*only_vector)[0].metadata.empty());

  // When both columns exist, "embedding" wins, and "vector" is still kept out of metadata.
  auto both = ingest_pytable({batch({{"text", text},
                                     {"vector", arr(arrow::list(arrow::float32()), "[[9], [9]]")},
                                     {"embedding", arr(arrow::fixed_size_list(arrow::float32(), 2), "[[3, 4], [5, 6]]")}})});
  ASSERT_TRUE(both.is_ok());
  EXPECT_EQ((*both)[1].embedding, (std::vector<float>{5, 6}));
  EXPECT_TRUE((*both)[1].metadata.empty());

  // Float64 elements: converted for an ordinary add, none in bulk mode.
  auto f64 = batch({{"text", text}, {"embedding", arr(arrow::large_list(arrow::float64()), "[[0.5], [1.5]]")}});
  EXPECT_EQ((*ingest_pytable({f64}))[0].embedding, (std::vector<float>{0.5f}));
  EXPECT_FALSE((*record_batch_to_columnar(f64, 0))[0].embedding.has_value());
  // Integer elements are converted to floats as well.
  auto i32 = batch({{"text", text}, {"embedding", arr(arrow::list(arrow::int32()), "[[1], [2]]")}});
  EXPECT_EQ((*ingest_pytable({i32}))[1].embedding, (std::vector<float>{2.0f}));
  // A column with non-list type yields no embedding and no error.
  auto bad_type = batch({{"text", text}, {"embedding", arr(arrow::utf8(), R"(["x", "y"])")}});
  EXPECT_FALSE((*ingest_pytable({bad_type}))[0].embedding.has_value());
}

// Ids come from the id column as they are. The null id sits on a row skipped for empty text, so it
// is never checked.
TEST(ArrowIngestTest, BulkIdsComeFromTheIdColumnOrAreCounted) {
  auto docs = record_batch_to_columnar(batch({{"text", arr(arrow::utf8(), R"(["a", "", "c"])")},
                                              {"id", arr(arrow::int64(), "[10, null, 4]")}}),
                                       0);
  ASSERT_TRUE(docs.is_ok()) << docs.message();
  std::vector<uint64_t> ids;
  for (const auto& d : *docs) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 4}));  // the row with an empty text is skipped, its id unchecked
  EXPECT_TRUE((*docs)[0].metadata.empty());      // "id" is never metadata

  // Without an id column, ids count up from the given start and only over kept rows, so the
  // skipped row uses no id: "a" gets 100 and "b" gets 101.
  auto counted = record_batch_to_columnar(batch({{"text", arr(arrow::utf8(), R"(["a", "", "b"])")}}), 100);
  ASSERT_TRUE(counted.is_ok());
  EXPECT_EQ(counted->at(0).id, 100u);
  EXPECT_EQ(counted->at(1).id, 101u);
}

// Each case must fail both explicit_batch_ids, with the exact message, and the whole bulk
// conversion. The largest uint64 is refused as out of range while one less is accepted. String ids
// allow a leading '+' but refuse values past the uint64 range. Float columns are refused by type.
TEST(ArrowIngestTest, UnusableBulkIdsAreRefused) {
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* ids;
    const char* message;
  } cases[] = {
      {arrow::int64(), "[1, null]", "id column: null id at row 1"},
      {arrow::int64(), "[-1, 2]", "id column: negative id -1 at row 0"},
      {arrow::int32(), "[3, -7]", "id column: negative id -7 at row 1"},
      {arrow::uint64(), "[18446744073709551615, 1]", "id column: id 18446744073709551615 at row 0 is out of range"},
      {arrow::utf8(), R"(["+5", "x"])", "id column: 'x' at row 1 is not an unsigned integer"},
      {arrow::utf8(), R"(["18446744073709551616", "1"])",
       "id column: '18446744073709551616' at row 0 is not an unsigned integer"},
      {arrow::float64(), "[1.0, 2.0]", "id column: unsupported type double"},
  };
  for (const auto& c : cases) {
    const ArrowBatch b = batch({{"text", arr(arrow::utf8(), R"(["a", "b"])")}, {"id", arr(c.type, c.ids)}});
    auto ids = explicit_batch_ids(b);
    ASSERT_FALSE(ids.is_ok()) << c.ids;
    EXPECT_EQ(ids.message(), c.message);
    EXPECT_FALSE(record_batch_to_columnar(b, 0).is_ok()) << c.ids;
  }
  auto fine = explicit_batch_ids(batch({{"text", arr(arrow::utf8(), R"(["a", "b"])")},
                                        {"id", arr(arrow::utf8(), R"(["+5", "18446744073709551614"])")}}));
  ASSERT_TRUE(fine.is_ok()) << fine.message();
  EXPECT_EQ(*fine, (std::vector<uint64_t>{5, 18446744073709551614ull}));
}

// Two copies of one batch pass through an exported C stream and come back as two batches, giving 4
// documents.
TEST(ArrowIngestTest, StreamImportValidatesBatches) {
  auto good = batch({{"text", arr(arrow::utf8(), R"(["a", "b"])")}});
  auto reader = *arrow::RecordBatchReader::Make({good.batch, good.batch});
  ArrowArrayStream stream;
  ASSERT_TRUE(arrow::ExportRecordBatchReader(reader, &stream).ok());
  auto batches = import_arrow_stream(&stream);
  ASSERT_TRUE(batches.is_ok()) << batches.message();
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ(ingest_pytable(*batches)->size(), 4u);

  // String offsets pointing past the data buffer.
  auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\xff\0\0\0", 8));
  auto data = arrow::Buffer::FromString("abc");
  // A null validity buffer means no nulls, so only the offsets and data buffers can make the array
  // invalid. Import must reject it with Arrow's validation message, which contains "Invalid".
  auto broken = arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), 1, {nullptr, offsets, data}));
  auto bad = arrow::RecordBatch::Make(arrow::schema({arrow::field("text", arrow::utf8())}), 1, {broken});
  auto bad_reader = *arrow::RecordBatchReader::Make({bad});
  ArrowArrayStream bad_stream;
  ASSERT_TRUE(arrow::ExportRecordBatchReader(bad_reader, &bad_stream).ok());
  auto rejected = import_arrow_stream(&bad_stream);
  ASSERT_FALSE(rejected.is_ok());
  EXPECT_NE(rejected.message().find("Invalid"), std::string::npos) << rejected.message();
  // A null stream pointer is refused rather than read.
  EXPECT_FALSE(import_arrow_stream(nullptr).is_ok());
}

}  // namespace
}  // namespace quelmar::storage
