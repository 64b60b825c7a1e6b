/*
 * Parses the text spellings of booleans, dates and timestamps into numbers, formats day and epoch
 * counts back into ISO-8601 text, and orders two metadata texts under a column type. typed_cmp
 * parses both sides with the parser its column type names and compares the numbers, so accepted
 * spellings order by value, not by bytes. Dates are day counts from 1970-01-01. parse_date_days
 * goes through days_from_civil and the formatters through its inverse, civil_from_days.
 * Unparseable input gives an empty optional rather than an error, and the caller decides what that
 * means.
 */
#include "quelmar/core/typed_values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "quelmar/core/declared_values.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/json.h"
#include "quelmar/util/numbers.h"

namespace quelmar::core {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <typename T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
  // Trimmed and lower-cased first, so " TRUE " and "Yes" read as true. Any other word, such as
  // "on", is not a boolean.
  const std::string t = util::lower_ascii(util::trim(text));
  if (t.empty()) return std::nullopt;
  if (t == "1" || t == "t" || t == "y" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return false;
  return std::nullopt;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so the leap day ends the year and January and February belong to the
  // year before. Worked for 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306,
  // doe 134685+92-3+306 = 135080, and 4*146097 + 135080 - 719468 = 0.
  if (m <= 2) y -= 1;
  // Floor division for negative years, so yoe stays in 0..399: y = -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_date_days(std::string_view text) {
  const std::string_view t = util::trim(text);
  // Only the first ten characters are read; whatever follows is left to parse_timestamp_millis.
  // The separator must be the same at positions 4 and 7, so "1970-01/01" is refused.
  if (t.size() < 10) return std::nullopt;
  const char sep = t[4];
  if ((sep != '-' && sep != '/') || t[7] != sep) return std::nullopt;
  const std::string_view year_text = t.substr(0, 4);
  int64_t year = 0;
  // The year is exactly four characters: four digits, or a sign followed by three digits, as in
  // "-001".
  if (all_digits(year_text)) {
    year = *util::parse_i64_decimal(year_text);
  } else if ((year_text[0] == '+' || year_text[0] == '-') && all_digits(year_text.substr(1))) {
    year = *util::parse_i64_decimal(year_text);
  } else {
    return std::nullopt;
  }
  const auto month = util::parse_i64_decimal(t.substr(5, 2));
  const auto day = util::parse_i64_decimal(t.substr(8, 2));
  if (!month || *month < 1 || *month > 12) return std::nullopt;
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return days_from_civil(year, *month, *day);
}

std::optional<int64_t> parse_timestamp_millis(std::string_view text) {
  std::string_view t = util::trim(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  const auto days = parse_date_days(t);
  if (!days) return std::nullopt;
  const int64_t base = *days * 86'400'000;
  // A date alone means midnight, so "1970-01-02" gives 86,400,000.
  if (t.size() < 11) return base;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;

  std::string_view rest = t.substr(11);
  std::string_view parts[3];
  size_t count = 0;
  // Splits the time at colons into at most three parts. Hours and minutes are required; seconds
  // are optional.
  while (count < 3) {
    const auto colon = rest.find(':');
    parts[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (count < 2) return std::nullopt;
  const auto hour = util::parse_i64_decimal(parts[0]);
  const auto minute = util::parse_i64_decimal(parts[1]);
  if (!hour || !minute) return std::nullopt;
  int64_t seconds = 0, millis = 0;
  if (count == 3) {
    std::string_view sec = parts[2];
    const auto dot = sec.find('.');
    const auto s = util::parse_i64_decimal(sec.substr(0, dot));
    if (!s) return std::nullopt;
    seconds = *s;
    if (dot != std::string_view::npos) {
      // Only the first three fraction digits count, and shorter fractions are padded on the right.
      // So ".5" is 500 ms, and ".123456" is 123 ms (truncated, not rounded).
      std::string frac(sec.substr(dot + 1, 3));
      while (frac.size() < 3) frac.push_back('0');
      const auto ms = util::parse_i64_decimal(frac);
      if (!ms) return std::nullopt;
      millis = *ms;
    }
  }
  // Allowing 60 seconds admits a leap second. It adds a plain 1,000 ms, so 23:59:60 equals the
  // next day's midnight.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || seconds < 0 || seconds > 60) return std::nullopt;
  return base + *hour * 3'600'000 + *minute * 60'000 + seconds * 1'000 + millis;
}

bool value_fits_type(ColumnType type, std::string_view text) {
  if (type == ColumnType::Vector) return false;
  if (declared_type_mismatch(ColumnTypeSpec{type, std::nullopt}, text)) return false;
  // Adds take nan and inf as floats; a value set by an update must be a number that compares.
  return type != ColumnType::Float || std::isfinite(*util::parse_f64(util::trim(text)));
}

Civil civil_from_days(int64_t days) {
  // The inverse of days_from_civil (Howard Hinnant's civil_from_days).
  const int64_t z = days + 719468;
  // The same March-based era arithmetic as days_from_civil, run backwards. The year gains one for
  // January and February because those months close the March-based year.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_date_days(int64_t days) {
  const Civil c = civil_from_days(days);
  char buf[48];
  // Years 0..9999 print as four digits. Other years get a sign and at least five characters, so
  // year -1 prints "-0001" and 10000 prints "+10000".
  std::snprintf(buf, sizeof buf, c.year >= 0 && c.year <= 9999 ? "%04lld-%02lld-%02lld" : "%+05lld-%02lld-%02lld",
                static_cast<long long>(c.year), static_cast<long long>(c.month), static_cast<long long>(c.day));
  return buf;
}

std::string format_timestamp(int64_t seconds, int64_t subsecond, int fraction_digits) {
  // Floor division, so a time before the epoch lands on the previous day with a non-negative time
  // of day. For example, -1 gives day -1 and in_day 86399, printed as 1969-12-31T23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t in_day = seconds - days * 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld", static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  std::string out = format_date_days(days) + buf;
  if (fraction_digits > 0) {
    // Zero-padded to the fraction width, so subsecond 5 with 3 digits prints ".005".
    std::snprintf(buf, sizeof buf, ".%0*lld", fraction_digits, static_cast<long long>(subsecond));
    out += buf;
  }
  return out;
}

std::string format_epoch_units(int64_t value, int64_t units_per_second) {
  // Division truncates toward zero, so a negative remainder borrows one second. For example, value
  // -1 at 1000 units gives seconds -1 and sub 999, printed as 1969-12-31T23:59:59.999.
  int64_t seconds = value / units_per_second;
  int64_t sub = value % units_per_second;
  if (sub < 0) {
    sub += units_per_second;
    --seconds;
  }
  int digits = 0;
  // Counts the factors of ten in the unit: 1000 gives 3 digits and 1 gives none. A whole second
  // (sub 0) prints no fraction at all.
  for (int64_t u = units_per_second; u > 1; u /= 10) ++digits;
  return format_timestamp(seconds, sub, sub == 0 ? 0 : digits);
}

Ordering bytes_cmp(std::string_view left, std::string_view right) {
  const int c = left.compare(right);  // char_traits<char>::compare orders bytes as unsigned
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

std::optional<Ordering> typed_cmp(ColumnType type, std::string_view left, std::string_view right) {
  switch (type) {
    case ColumnType::Int: {
      const auto a = util::parse_i64_decimal(util::trim(left));
      const auto b = util::parse_i64_decimal(util::trim(right));
      if (!a || !b) return std::nullopt;
      return order_of(*a, *b);
    }
    case ColumnType::Float: {
      const auto a = util::parse_f64(util::trim(left));
      const auto b = util::parse_f64(util::trim(right));
      // NaN is neither less nor greater than anything, so it is reported as incomparable rather
      // than falling through as equal.
      if (!a || !b || std::isnan(*a) || std::isnan(*b)) return std::nullopt;
      return order_of(*a, *b);
    }
    case ColumnType::Bool: {
      const auto a = parse_bool(left);
      const auto b = parse_bool(right);
      if (!a || !b) return std::nullopt;
      // false orders before true.
      return order_of(*a, *b);
    }
    case ColumnType::Date: {
      const auto a = parse_date_days(left);
      const auto b = parse_date_days(right);
      if (!a || !b) return std::nullopt;
      return order_of(*a, *b);
    }
    case ColumnType::Timestamp: {
      const auto a = parse_timestamp_millis(left);
      const auto b = parse_timestamp_millis(right);
      if (a && b) return order_of(*a, *b);
      // When either side is not a timestamp, the two texts fall back to byte order instead of
      // being incomparable.
      return bytes_cmp(left, right);
    }
    default:
      // Text and every other type order by bytes.
      return bytes_cmp(left, right);
  }
}

}  // namespace quelmar::core
