// UTF-8 helpers for text that users wrote: Unicode white space and character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::util {

// Decodes the code point starting at byte `i`; `len` receives its byte length (1 for an invalid byte,
// which decodes as U+FFFD).
char32_t decode_utf8(std::string_view s, size_t i, size_t* len);

// White space as Unicode defines it (White_Space property).
bool is_unicode_whitespace(char32_t c);

// True when byte `i` starts a character (or is the end of the text).
inline bool is_char_boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// `bytes` as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD (the usual lossy
// conversion: a truncated sequence is one replacement, a stray byte another). Valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

std::string_view trim_unicode(std::string_view s);
// The pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

}  // namespace quelmar::util
