// Strict number parsing shared by every text format of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelmar::util {

// Signed 64-bit decimal: optional "+" or "-", digits only, no overflow, no white space.
std::optional<int64_t> parse_i64_decimal(std::string_view text);

// A 64-bit float in standard decimal syntax: optional sign, digits with an optional point, optional
// exponent, or "inf"/"infinity"/"nan" in any case. No white space, no hexadecimal.
std::optional<double> parse_f64(std::string_view text);

// ASCII white space trimmed at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

}  // namespace quelmar::util
