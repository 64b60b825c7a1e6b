/*
 * Parses text into numbers strictly and formats floats without an exponent. Each parser takes its
 * own optional sign and rejects any character outside its syntax. On bad input it returns nothing
 * rather than a partial value. One float template serves both float and double, so each type is
 * parsed directly. format_plain takes the library's shortest round-trip scientific output and
 * rewrites its digits and exponent as plain decimal.
 */
#include "quelmar/util/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "quelmar/util/ascii.h"

namespace quelmar::util {
namespace {
// The six ASCII white-space bytes; bytes of 0x80 and above are never white space here.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim_start(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  return t;
}

std::string_view trim(std::string_view t) {
  t = trim_start(t);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

std::optional<int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN parses.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // A step that would go below INT64_MIN fails. For example, "-9223372036854775808" reaches
    // -922337203685477580 before its last digit 8. The bound (kMin+8)/10 equals that value, so it
    // passes and gives exactly kMin. A final 9 would give a bound of -922337203685477579 and be
    // rejected.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" without a minus sign is rejected
    // here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

namespace {

template <typename F>
std::optional<F> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const F sign = negative ? F(-1) : F(1);
  // Only these whole words are accepted, in any case, so "infx" falls through to the character
  // check below and fails.
  if (equals_ignore_ascii_case(text, "inf") || equals_ignore_ascii_case(text, "infinity")) return sign * std::numeric_limits<F>::infinity();
  if (equals_ignore_ascii_case(text, "nan")) return std::numeric_limits<F>::quiet_NaN();
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  F v = 0;
  // The sign was already stripped, so from_chars sees only an unsigned magnitude, parsed straight
  // into F.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out-of-range is accepted only when the whole text was consumed. The value is then rounded
    // rather than rejected.
    if (res.ptr != text.data() + text.size()) return std::nullopt;
    // Overflow reads as infinity and underflow as zero, as decimal parsers conventionally round. A
    // number is too small only when it has a negative exponent or no non-zero digit before the point.
    auto e = text.find_first_of("eE");
    bool exp_negative = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    bool large_mantissa = false;
    for (char c : text.substr(0, std::min(text.find('.'), e))) large_mantissa |= (c >= '1' && c <= '9');
    // For example, "1e400" has a non-negative exponent and becomes infinity, while "1e-400"
    // becomes 0. Without an exponent, only something like "0.000…1", with no non-zero digit before
    // the point, counts as too small.
    const bool too_small = exp_negative || (e == std::string_view::npos && !large_mantissa);
    return sign * (too_small ? F(0) : std::numeric_limits<F>::infinity());
  }
  // Trailing unparsed text fails here. For example, "1e" stops before the 'e', so the end is not
  // reached.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return sign * v;
}

template <typename F>
std::string format_plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars for integers does not accept a leading '+', so it is skipped before the exponent
  // digits are read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";
  // Three examples: "1.5e-03" has digits "15", point -2 and gives "0.0015". "1e+20" has point 21
  // and gives "1" followed by 20 zeros. "1.2345e+02" has point 3 and gives "123.45".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::string format_f32_plain(float value) { return format_plain(value); }
std::string format_f64_plain(double value) { return format_plain(value); }

}  // namespace quelmar::util
