/*
 * Checks how column types are read from text and written back. parse_base_type and known_base_type
 * read SQL-style type words, and ColumnTypeSpec::parse adds a vector dimension. The manifest
 * spelling must survive a round trip, and the JSON readers and writers for schemas, compression
 * settings and index modes are held to exact output and exact error prefixes. Each table pairs an
 * input with its expected result, and the streamed text names the input that failed.
 */
#include <gtest/gtest.h>

#include "quelmar/core/column_types.h"

namespace quelmar::core {
namespace {

// parse_base_type never fails. Blank text, bracket-only text and unrecognised words such as
// "Double Precision" fall back to Text. Surrounding spaces, letter case and a parenthesised suffix
// like "(10,2)" are ignored.
TEST(ColumnTypesTest, BaseTypeSpellings) {
  struct Case {
    const char* text;
    ColumnType want;
  } cases[] = {
      {" bigint ", ColumnType::Int},        {"Double Precision", ColumnType::Text},
      {"numeric(10,2)", ColumnType::Float}, {"VARCHAR(255)", ColumnType::Text},
      {"datetime", ColumnType::Timestamp},  {"jsonb", ColumnType::Json},
      {"", ColumnType::Text},               {"(5)", ColumnType::Text},
      {"Bool", ColumnType::Bool},           {"uuid", ColumnType::Uuid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_base_type(c.text), c.want) << c.text;
  // The checked form knows the same words and refuses the rest instead of reading them as text.
  EXPECT_EQ(known_base_type("VARCHAR(255)"), ColumnType::Text);
  EXPECT_EQ(known_base_type(" Text "), ColumnType::Text);
  EXPECT_EQ(known_base_type("numeric(10,2)"), ColumnType::Float);
  // known_base_type matches whole words, not prefixes, as "intt" shows. Empty text and a bare
  // "(5)" give nullopt instead of the Text that parse_base_type returns.
  for (const char* unknown : {"Double Precision", "", "(5)", "blob", "intt"})
    EXPECT_EQ(known_base_type(unknown), std::nullopt) << unknown;
}

// Every case here reads as base Vector, even "vectorx". The brackets may be round or square,
// mixed, and padded with spaces. A dimension that is missing, not decimal, negative, or one past
// the uint32_t maximum (4294967296) leaves the dimension empty.
TEST(ColumnTypesTest, VectorDimensions) {
  struct Case {
    const char* text;
    std::optional<uint32_t> dim;
  } cases[] = {
      {"VECTOR(384)", 384},    {"vector [384]", 384},        {"Vector( 384 )", 384},
      {"vector(384]", 384},    {"vector(+7)", 7},            {"vector(abc)", std::nullopt},
      {"vector()", std::nullopt}, {"vector", std::nullopt},  {"vectorx", std::nullopt},
      {"vector(-3)", std::nullopt}, {"vector(4294967296)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto spec = ColumnTypeSpec::parse(c.text);
    EXPECT_EQ(spec.base, ColumnType::Vector) << c.text;
    EXPECT_EQ(spec.dimension, c.dim) << c.text;
  }
  // A parenthesised suffix on a type other than vector is dropped, so "int(3)" carries no
  // dimension.
  EXPECT_EQ(ColumnTypeSpec::parse("int(3)"), (ColumnTypeSpec{ColumnType::Int, std::nullopt}));
}

// The manifest reader is strict where parse is lenient: the dimension is kept only for lowercase
// "vector:" followed directly by digits. A space after the colon, a capital V or an empty tail
// loses the dimension. Base words such as "INTEGER" are still read without regard to case.
TEST(ColumnTypesTest, ManifestSpellingRoundTrips) {
  EXPECT_EQ(ColumnTypeSpec::from_manifest_str("vector:128").dimension, 128u);
  EXPECT_EQ(ColumnTypeSpec::from_manifest_str("vector: 128"), (ColumnTypeSpec{ColumnType::Vector, std::nullopt}));
  EXPECT_EQ(ColumnTypeSpec::from_manifest_str("INTEGER").base, ColumnType::Int);
  EXPECT_EQ(ColumnTypeSpec::from_manifest_str("Vector:128"), (ColumnTypeSpec{ColumnType::Vector, std::nullopt}));
  EXPECT_EQ(ColumnTypeSpec::from_manifest_str("vector:"), (ColumnTypeSpec{ColumnType::Vector, std::nullopt}));

  const ColumnTypeSpec v128{ColumnType::Vector, 128};
  EXPECT_EQ(v128.sql_name(), "vector(128)");
  EXPECT_EQ(v128.manifest_str(), "vector:128");
  // Casts every value from 0 to 8 to ColumnType and gives a dimension only to value 8. Each
  // combination must come back unchanged from from_manifest_str(manifest_str()).
  for (int t = 0; t <= 8; ++t) {
    for (std::optional<uint32_t> d : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
      const ColumnTypeSpec x{static_cast<ColumnType>(t), t == 8 ? d : std::nullopt};
      EXPECT_EQ(ColumnTypeSpec::from_manifest_str(x.manifest_str()), x) << x.manifest_str();
    }
  }
}

// kind_for_type maps several types onto one kind: timestamp gives Text and float gives Int, while
// uuid and vector keep kinds of their own.
TEST(ColumnTypesTest, KindsFromTypes) {
  EXPECT_EQ(kind_for_type(parse_base_type("uuid")), ColumnKind::Uuid);
  EXPECT_EQ(kind_for_type(parse_base_type("timestamp")), ColumnKind::Text);
  EXPECT_EQ(kind_for_type(parse_base_type("float")), ColumnKind::Int);
  EXPECT_EQ(kind_for_type(parse_base_type("vector")), ColumnKind::Vector);
}

// A column definition serialises as name, kind, column_type in that order. kind uses the enum
// spelling ("Int") and column_type the lowercase SQL word.
TEST(ColumnTypesTest, JsonForms) {
  Schema s{{{"score", ColumnKind::Int, ColumnType::Float}, {"tag", ColumnKind::Text, ColumnType::Text}}};
  EXPECT_EQ(util::dump_compact(to_json(s)),
            R"({"columns":[{"name":"score","kind":"Int","column_type":"float"},)"
            R"({"name":"tag","kind":"Text","column_type":"text"}]})");
  EXPECT_EQ(*schema_from_json(to_json(s)), s);
  EXPECT_EQ(util::dump_compact(to_json(CompressionConfig{true, 4096})), R"({"enabled":true,"block_size":4096})");
  EXPECT_EQ(*compression_from_json(to_json(CompressionConfig{true, 4096})), (CompressionConfig{true, 4096}));

  // An index mode is accepted either as a bare string or as a one-key object whose value is null.
  // The variant name is case-sensitive, so "hybrid" is refused below.
  EXPECT_EQ(*index_mode_from_json(util::Json("Hybrid")), IndexMode::Hybrid);
  EXPECT_EQ(*index_mode_from_json(*util::parse_json(R"({"Vector": null})")), IndexMode::Vector);

  // Only the start of each message is compared, so readers may append context after these
  // prefixes. Unlike parse_base_type, kind and column_type must match their exact spelling, as
  // "text" and "TEXT" show.
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"name":"a","kind":"text","column_type":"text"})",
       "unknown variant `text`, expected one of `Uuid`, `Text`, `Int`, `Vector` or `Graph`"},
      {R"({"name":"a","kind":"Text"})", "missing field `column_type`"},
      {R"({"name":"a","kind":"Text","column_type":"TEXT"})", "unknown variant `TEXT`"},
      {R"({"name":5,"kind":"Text","column_type":"text"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = column_def_from_json(*util::parse_json(b.json));
    ASSERT_FALSE(r.is_ok()) << b.json;
    EXPECT_EQ(r.message().rfind(b.message, 0), 0u) << r.message();
  }
  EXPECT_FALSE(index_mode_from_json(util::Json("hybrid")).is_ok());
  // A type spec read from JSON accepts any string and falls back to Text with no dimension.
  EXPECT_EQ(*column_type_spec_from_json(util::Json("anything")), (ColumnTypeSpec{ColumnType::Text, std::nullopt}));
}

}  // namespace
}  // namespace quelmar::core
