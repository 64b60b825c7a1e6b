/*
 * Checks the readers that turn stored text into typed values: booleans, days relative to
 * 1970-01-01, and milliseconds since the epoch. It also covers per-type comparison and fit checks,
 * and the formatters that write days and epoch units back as ISO text. Readers return nullopt for
 * text they cannot read. typed_cmp and value_fits_type are checked against the same spellings, so
 * a change to a reader shows up in their cases too.
 */
#include <gtest/gtest.h>

#include "quelmar/core/typed_values.h"

namespace quelmar::core {
namespace {

// Case and surrounding spaces are ignored. "on", "2" and blank text are not booleans.
TEST(TypedValuesTest, Booleans) {
  for (const char* t : {" YES ", "T", "1", "true", "y"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (const char* t : {"no", "F", "0", " false"}) EXPECT_EQ(parse_bool(t), false) << t;
  for (const char* t : {"on", "2", "", "  "}) EXPECT_EQ(parse_bool(t), std::nullopt) << t;
}

// Worked values: 2000-03-01 is day 11017 and 1969-12-31 is day -1. Either '-' or '/' separates the
// fields but they may not be mixed, and years need four digits with an optional minus. Month 13
// and day 32 fail, yet February 30 rolls into March 1, and text after the date is ignored.
TEST(TypedValuesTest, Dates) {
  EXPECT_EQ(parse_date_days("1970-01-01"), 0);
  EXPECT_EQ(parse_date_days("2000-03-01"), 11017);
  EXPECT_EQ(parse_date_days("1969-12-31"), -1);
  EXPECT_EQ(parse_date_days("2024/02/30"), parse_date_days("2024-03-01"));
  EXPECT_EQ(*parse_date_days("2024/02/30"), *parse_date_days("2024-02-29") + 1);
  EXPECT_EQ(parse_date_days("2024-05-06T10:00"), parse_date_days("2024-05-06"));
  EXPECT_EQ(parse_date_days("-001-01-01"), days_from_civil(-1, 1, 1));
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  for (const char* t : {"2024-2-03", "24-01-01", "2024-13-01", "2024-01-32", "2024-01/01", "2024-00-10", "20a4-01-01"})
    EXPECT_EQ(parse_date_days(t), std::nullopt) << t;
}

// A timestamp starts from its date's midnight, here day count times 86,400,000. 10:00:00.5 then
// adds 36,000,000 + 500. Digits past milliseconds are cut, so .123456 adds 123. Second 60 of 23:59
// rolls into the next midnight, and a trailing "ZZ" is accepted. Hour 24, numeric offsets and
// incomplete times fail.
TEST(TypedValuesTest, Timestamps) {
  const int64_t midnight = *parse_timestamp_millis("2024-01-01");
  EXPECT_EQ(midnight, *parse_date_days("2024-01-01") * 86'400'000);
  EXPECT_EQ(parse_timestamp_millis("2024-01-01T00:00"), midnight);
  EXPECT_EQ(parse_timestamp_millis("2024-01-01T10:00:00.5Z"), midnight + 36'000'000 + 500);
  EXPECT_EQ(parse_timestamp_millis("2024-01-01 10:00:00.123456"), midnight + 36'000'000 + 123);
  EXPECT_EQ(parse_timestamp_millis("2024-01-01T23:59:60ZZ"), midnight + 86'400'000);
  for (const char* t : {"2024-01-01T24:00", "2024-01-01T10:00:00+02:00", "2024-01-01X10:00", "2024-01-01T10",
                        "2024-01-01T10:", "2024-01-01T-1:00", "2024-01-01T+:00"})
    EXPECT_EQ(parse_timestamp_millis(t), std::nullopt) << t;
}

// Text compares bytes, so "10" sorts before "9" and the UTF-8 é after "z". Numeric types compare
// values. NaN on either side or unreadable text gives nullopt. For Timestamp, however, "garbage"
// compares Greater than a valid date, and Uuid orders "b" after "a" without validating either.
TEST(TypedValuesTest, TypedComparison) {
  struct Case {
    ColumnType type;
    const char* left;
    const char* right;
    std::optional<Ordering> want;
  } cases[] = {
      {ColumnType::Int, "9", "10", Ordering::Less},
      {ColumnType::Int, " 10 ", "10", Ordering::Equal},
      {ColumnType::Int, "abc", "1", std::nullopt},
      {ColumnType::Text, "10", "9", Ordering::Less},
      {ColumnType::Text, "ab", "a", Ordering::Greater},
      {ColumnType::Text, "\xc3\xa9", "z", Ordering::Greater},
      {ColumnType::Float, "1e1", "9.5", Ordering::Greater},
      {ColumnType::Float, "NaN", "1", std::nullopt},
      {ColumnType::Float, "1", "nan", std::nullopt},
      {ColumnType::Float, "-inf", "1", Ordering::Less},
      {ColumnType::Bool, "false", "yes", Ordering::Less},
      {ColumnType::Bool, "maybe", "yes", std::nullopt},
      {ColumnType::Date, "2024/03/01", "2024-03-01", Ordering::Equal},
      {ColumnType::Date, "x", "2024-03-01", std::nullopt},
      {ColumnType::Timestamp, "garbage", "2024-01-01", Ordering::Greater},
      {ColumnType::Timestamp, "2024-01-01T01:00", "2024-01-01", Ordering::Greater},
      {ColumnType::Uuid, "b", "a", Ordering::Greater},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_cmp(c.type, c.left, c.right), c.want) << c.left << " vs " << c.right;
}

// value_fits_type is stricter than the readers: Float refuses nan and inf, and a Vector column
// never fits here, even for a well-formed list of numbers.
TEST(TypedValuesTest, ValuesThatFitTheirType) {
  const struct {
    ColumnType type;
    const char* text;
    bool fits;
  } cases[] = {
      {ColumnType::Text, "anything at all", true},
      {ColumnType::Int, " -42 ", true},
      {ColumnType::Int, "9223372036854775807", true},
      {ColumnType::Int, "9223372036854775808", false},
      {ColumnType::Int, "1.5", false},
      {ColumnType::Int, "abc", false},
      {ColumnType::Float, "1e3", true},
      {ColumnType::Float, "nan", false},
      {ColumnType::Float, "inf", false},
      {ColumnType::Bool, "1", true},
      {ColumnType::Bool, "maybe", false},
      {ColumnType::Date, "2024-02-29", true},
      {ColumnType::Date, "tomorrow", false},
      {ColumnType::Timestamp, "2024-01-01T10:30:00Z", true},
      {ColumnType::Timestamp, "2024-01-01T25:00", false},
      {ColumnType::Json, "{\"a\": [1, 2]}", true},
      {ColumnType::Json, "{a:", false},
      {ColumnType::Uuid, "123e4567-e89b-12d3-a456-426614174000", true},
      {ColumnType::Uuid, "123e4567e89b12d3a456426614174000", false},
      {ColumnType::Vector, "[1, 2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(value_fits_type(c.type, c.text), c.fits) << c.text;
}

// Day counts from year 0's March 1 (-719468) up to 2932896 must format and parse back unchanged,
// 19782 being 2024-02-29.
TEST(TypedValuesTest, IsoTextReadsBackAsTheSameInstant) {
  for (int64_t days : {int64_t{-719468}, int64_t{-1}, int64_t{0}, int64_t{11016}, int64_t{19782}, int64_t{2932896}}) {
    EXPECT_EQ(parse_date_days(format_date_days(days)), days) << format_date_days(days);
  }
  EXPECT_EQ(format_date_days(19782), "2024-02-29");
  // The second argument is the number of units per second: 1000 writes milliseconds and 1,000,000
  // microseconds. A zero fraction is omitted. A negative count lands on the earlier instant, so
  // -877 ms is 23:59:59.123 on the day before the epoch.
  EXPECT_EQ(format_epoch_units(0, 1000), "1970-01-01T00:00:00");
  EXPECT_EQ(format_epoch_units(-877, 1000), "1969-12-31T23:59:59.123");
  EXPECT_EQ(format_epoch_units(1'700'000'000'123'456, 1'000'000), "2023-11-14T22:13:20.123456");
  for (int64_t ms : {int64_t{-86'400'001}, int64_t{1}, int64_t{1'709'288'130'500}})
    EXPECT_EQ(parse_timestamp_millis(format_epoch_units(ms, 1000)), ms) << ms;
}

}  // namespace
}  // namespace quelmar::core
