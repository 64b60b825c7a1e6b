// Plain decimal text of floats for stored metadata values (storage-private).
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace quelmar::storage {

// The fewest characters that read back as the same value, never an exponent, no trailing ".0":
// 1.0 → "1", 0.25 → "0.25", 1e20 → "100000000000000000000"; "NaN", "inf", "-inf".
template <typename F>
std::string plain_float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace quelmar::storage

#include <optional>
#include <string_view>

#include "quelmar/util/numbers.h"

namespace quelmar::storage {

// A 32-bit float in the syntax of util::parse_f64, rounded once from the decimal text.
inline std::optional<float> parse_plain_f32(std::string_view text) {
  const auto wide = util::parse_f64(text);
  if (!wide) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  float v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return static_cast<float>(*wide);
  return negative ? -v : v;
}

}  // namespace quelmar::storage
