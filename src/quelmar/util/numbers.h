// Strict number parsing shared by every text format of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::util {

// Signed 64-bit decimal: optional "+" or "-", digits only, no overflow, no white space.
std::optional<int64_t> parse_i64_decimal(std::string_view text);

// A 64-bit float in standard decimal syntax: optional sign, digits with an optional point, optional
// exponent, or "inf"/"infinity"/"nan" in any case. No white space, no hexadecimal.
std::optional<double> parse_f64(std::string_view text);
// The same syntax read directly as a 32-bit float (correctly rounded, not through a double).
std::optional<float> parse_f32(std::string_view text);

// Plain decimal notation, never an exponent, with the fewest digits that read back to the same value; a
// whole number has no fraction ("1", "0.5", "100000000000000000000"); "NaN", "inf" and "-inf" otherwise.
std::string format_f32_plain(float value);
std::string format_f64_plain(double value);

// a + b, or the largest value when the sum would wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ASCII white space trimmed at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

}  // namespace quelmar::util
