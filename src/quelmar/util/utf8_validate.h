// Strict UTF-8 validation with the position and kind of the first error, for readers of binary files
// whose strings must be UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::util {

struct Utf8Error {
  size_t valid_up_to = 0;  // bytes before the first bad sequence
  size_t error_len = 0;    // length of the bad sequence; 0 when the input ends inside a sequence

  // "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

// Nothing when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

}  // namespace quelmar::util
