/*
 * Decodes UTF-8 and handles Unicode white space over byte strings. decode_utf8 reads one code
 * point and its byte length. On bad input it falls back to U+FFFD with length 1, so scanning loops
 * always advance. trim_unicode and split_unicode_whitespace walk the text with it and return views
 * into the input. utf8_lossy instead replaces each maximal ill-formed prefix with one U+FFFD, so
 * it can merge bytes that decode_utf8 would replace one at a time.
 */
#include "quelmar/util/unicode.h"

namespace quelmar::util {

char32_t decode_utf8(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must pass i < s.size(); only the continuation bytes are bounds-checked by cont.
  const unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // Starting at 0xC2 excludes overlong two-byte forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Overlong forms below U+0800 and the surrogates U+D800..U+DFFF fall through to the one-byte
    // U+FFFD.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      *len = 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                        (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      *len = 4;
      return cp;
    }
  }
  *len = 1;
  // For example, "\xE2\x82" yields U+FFFD twice, one per byte, since only the lead byte is
  // consumed.
  return 0xFFFD;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    // An invalid byte decodes to U+FFFD, which is not white space, so trimming stops at it and
    // keeps it.
    if (!is_unicode_whitespace(decode_utf8(s, start, &len))) break;
    start += len;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    const bool ws = is_unicode_whitespace(decode_utf8(s, i, &len));
    i += len;
    // end moves only past non-white characters, so trailing white space is excluded. Empty or
    // all-white input gives start == end and an empty view.
    if (!ws) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t piece = 0;
  bool in_piece = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const bool ws = is_unicode_whitespace(decode_utf8(s, i, &len));
    // For example, "a  b" gives "a" and "b". A run of several white-space characters closes only
    // one piece, and no empty piece is made.
    if (ws && in_piece) {
      out.push_back(s.substr(piece, i - piece));
      in_piece = false;
    } else if (!ws && !in_piece) {
      piece = i;
      in_piece = true;
    }
    i += len;
  }
  if (in_piece) out.push_back(s.substr(piece));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (len > 0) {
      // The loop stops at the first byte outside its allowed range, or at the end of input. k then
      // counts the bytes of the ill-formed prefix.
      for (; k < len && i + k < n; ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
      }
    }
    if (len > 0 && k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Advancing by k, not len, puts the offending byte back into the scan. For example,
    // "\xE2\x82A" becomes one U+FFFD followed by "A". A lone 0x80 has len 0 and k 1, so it becomes
    // one U+FFFD.
    i += k;
  }
  return out;
}

}  // namespace quelmar::util
