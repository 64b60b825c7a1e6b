// Metadata values are text; these parse the typed spellings and order two texts under a column type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quelmar/core/column_types.h"

namespace quelmar::core {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

std::optional<bool> parse_bool(std::string_view text);

// Days since 1970-01-01, proleptic Gregorian; "YYYY-MM-DD" or "YYYY/MM/DD", anything after ignored.
std::optional<int64_t> parse_date_days(std::string_view text);
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The proleptic Gregorian date of days since 1970-01-01.
struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};
Civil civil_from_days(int64_t days);

// Milliseconds since 1970-01-01T00:00:00 UTC.
std::optional<int64_t> parse_timestamp_millis(std::string_view text);

// ISO-8601 text: "YYYY-MM-DD" of days since 1970-01-01; "YYYY-MM-DDTHH:MM:SS" of seconds since the epoch
// and a fraction of `fraction_digits` digits (0, 3, 6 or 9) of `subsecond` (its units below the second).
std::string format_date_days(int64_t days);
std::string format_timestamp(int64_t seconds, int64_t subsecond, int fraction_digits);
// A timestamp of `units_per_second` units (1, 1000, 10^6, 10^9) since the epoch, as above.
std::string format_epoch_units(int64_t value, int64_t units_per_second);

// `left` compared with `right` under `type`; absent when the two are incomparable.
std::optional<Ordering> typed_cmp(ColumnType type, std::string_view left, std::string_view right);

// Whether `text` reads as a value of `type` (text takes anything; a vector is no single value).
bool value_fits_type(ColumnType type, std::string_view text);

// Byte-wise comparison (unsigned bytes; a prefix orders first).
Ordering bytes_cmp(std::string_view left, std::string_view right);

}  // namespace quelmar::core
