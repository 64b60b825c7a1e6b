// Environment variables, read where they are used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::util {

// Unsigned decimal digits with one optional leading "+", no overflow; anything else is absent.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<uint32_t> parse_u32_decimal(std::string_view text);

// The raw value of a variable; absent when unset.
std::optional<std::string> env_string(const char* name);

// The variable parsed by parse_unsigned_decimal; unset, empty or invalid is absent.
std::optional<uint64_t> env_unsigned(const char* name);

// A switch: "1" or "true" in any ASCII case is on; anything else, or unset, is off.
bool env_flag(const char* name);

// env_unsigned, or `fallback` when absent.
uint64_t env_unsigned_or(const char* name, uint64_t fallback);

}  // namespace quelmar::util
