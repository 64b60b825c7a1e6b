/*
 * Checks that declared_type_mismatch accepts a value exactly when the segment writer could read it
 * as its declared type. Also checks that check_declared_values rejects a whole batch at the first
 * misfit with kInvalidArgument. The caller passes a labelling callback keyed by document index.
 * The message joins that label, the field as the document spells it, the value, the declared type
 * with its accepted range, and the fact that nothing was stored.
 */
#include <gtest/gtest.h>

#include "quelmar/core/declared_values.h"

namespace quelmar::core {
namespace {

// The dimension defaults to nullopt, so scalar types take a single argument.
ColumnTypeSpec spec(ColumnType base, std::optional<uint32_t> dimension = std::nullopt) { return {base, dimension}; }

// Int allows surrounding spaces but no fraction, digit separator or empty text, and stops at the
// int64_t maximum 9223372036854775807. A date must be a real calendar day, so 2023-02-29 fails
// while 2024-02-29 passes. A timestamp with a numeric offset fails. A vector with a dimension
// needs exactly that many numbers, and without one every element must still be numeric.
TEST(DeclaredValuesTest, ValuesFitTheirTypeAsTheSegmentWriterReadsThem) {
  struct Case {
    ColumnTypeSpec type;
    const char* text;
    bool fits;
  } cases[] = {
      {spec(ColumnType::Text), "anything at all", true},
      {spec(ColumnType::Int), " -12 ", true},
      {spec(ColumnType::Int), "9223372036854775807", true},
      {spec(ColumnType::Int), "9223372036854775808", false},
      {spec(ColumnType::Int), "1.5", false},
      {spec(ColumnType::Int), "1_000", false},
      {spec(ColumnType::Int), "", false},
      {spec(ColumnType::Float), "1e-3", true},
      {spec(ColumnType::Float), "0x10", false},
      {spec(ColumnType::Bool), "Yes", true},
      {spec(ColumnType::Bool), "maybe", false},
      {spec(ColumnType::Date), "2024-02-29", true},
      {spec(ColumnType::Date), "2023-02-29", false},  // the parse alone would roll it into March
      {spec(ColumnType::Date), "2024-04-31", false},
      {spec(ColumnType::Timestamp), "2024-03-01T10:20:30.5Z", true},
      {spec(ColumnType::Timestamp), "2024-02-30T10:00", false},
      {spec(ColumnType::Timestamp), "2024-03-01T10:00+02:00", false},
      {spec(ColumnType::Json), "{\"a\": [1]}", true},
      {spec(ColumnType::Json), "{a: 1}", false},
      {spec(ColumnType::Uuid), "123e4567-e89b-12d3-a456-426614174000", true},
      {spec(ColumnType::Uuid), "123e4567e89b12d3a456426614174000", false},
      {spec(ColumnType::Vector, 2), "[0.5, 1]", true},
      {spec(ColumnType::Vector, 2), "[0.5]", false},
      {spec(ColumnType::Vector), "[1, \"x\"]", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!declared_type_mismatch(c.type, c.text).has_value(), c.fits) << c.type.sql_name() << " " << c.text;
}

TEST(DeclaredValuesTest, TheFirstMisfitNamesTheDocumentAndField) {
  const TypedColumns types = {{"year", spec(ColumnType::Int)}};
  // Document 1 lacks the declared field and still passes. Fields with no declared type, such as
  // "lang", are never examined.
  std::vector<IngestDoc> docs(3);
  docs[0].metadata = {{"year", "2020"}, {"lang", "x"}};
  docs[1].metadata = {{"lang", "not checked"}};
  docs[2].metadata = {{"Year", "abc"}};  // matched ignoring case, as the writer matches it
  const auto where = [](size_t i) { return "docs[" + std::to_string(i) + "]"; };
  // The label for the failing index, "docs[2]", opens the message. The field keeps the document's
  // own spelling "Year", not the declared one.
  const util::Status st = check_declared_values(types, docs, where);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.code(), util::ErrorCode::kInvalidArgument);
  EXPECT_EQ(st.message(),
            "docs[2], field 'Year': 'abc' does not fit its declared type int (expected a whole number from "
            "-9223372036854775808 to 9223372036854775807); nothing was stored");
  // Once the value fits, the batch passes. With no declared types at all, nothing can misfit.
  docs[2].metadata = {{"year", "7"}};
  EXPECT_TRUE(check_declared_values(types, docs, where).is_ok());
  EXPECT_TRUE(check_declared_values({}, docs, where).is_ok());
}

}  // namespace
}  // namespace quelmar::core
