/*
 * Checks strict UTF-8 and reports the first error as a byte offset plus a length. A length of 0
 * means the input ended inside a sequence. The validator uses the same lead-byte classes and
 * narrowed second-byte ranges as utf8_lossy, but stops at the first failure instead of replacing.
 */
#include "quelmar/util/utf8_validate.h"

namespace quelmar::util {

std::string Utf8Error::message() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above cannot start a character, so the error
      // is one byte long.
      return Utf8Error{i, 1};
    }
    // The bad sequence is the longest prefix that could still have become a character.
    for (size_t k = 1; k <= need; ++k) {
      // The end test comes before the byte test. For example, "\xE2\x82" reports {0, 0} as
      // incomplete, while "\xE2\x82A" reports {0, 2} as a bad sequence.
      if (i + k >= n) return Utf8Error{i, 0};
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Error{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace quelmar::util
