/*
 * Parses unsigned decimal text and reads environment variables through it. Each env helper calls
 * std::getenv once, and the numeric ones pass the raw text to parse_unsigned_decimal, whose result
 * the narrower and defaulting helpers reuse.
 */
#include "quelmar/util/env.h"

#include <cstdlib>
#include <limits>

#include "quelmar/util/ascii.h"

namespace quelmar::util {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  // A lone "+" becomes empty here and is then refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit fits only while value <= (max - digit) / 10. With digit 5, value
    // 1844674407370955161 passes and gives exactly 18446744073709551615; with digit 6 the same
    // value is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  auto v = parse_unsigned_decimal(text);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<std::string> env_string(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  // Only exactly "1" counts as a digit spelling, so "01", " 1" and "yes" are off.
  return v != nullptr && (std::string_view(v) == "1" || equals_ignore_ascii_case(v, "true"));
}

std::optional<uint64_t> env_unsigned(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return parse_unsigned_decimal(v);
}

uint64_t env_unsigned_or(const char* name, uint64_t fallback) {
  return env_unsigned(name).value_or(fallback);
}

}  // namespace quelmar::util
