// ASCII-only case mapping for keywords, names and settings: bytes outside A-Z / a-z are kept as they are,
// so UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quelmar::util {

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace quelmar::util
