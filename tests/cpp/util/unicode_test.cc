/*
 * Tests the UTF-8 helpers: trimming and splitting on Unicode whitespace (ideographic space,
 * no-break space, line separator), checking whether a byte offset falls between characters,
 * decoding one character with its byte length, and lossy conversion that swaps ill-formed bytes
 * for U+FFFD.
 */
#include <gtest/gtest.h>

#include "quelmar/util/unicode.h"

namespace quelmar::util {
namespace {

TEST(UnicodeTest, WhitespaceTrimSplitAndBoundaries) {
  EXPECT_EQ(trim_unicode("\u3000 ab c\u00a0\n"), "ab c");
  EXPECT_EQ(trim_unicode(" \u2003 "), "");
  EXPECT_EQ(split_unicode_whitespace("  a\u2028b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_unicode_whitespace(" \t").empty());
  const std::string s = "a\u00e9b";  // é is two bytes
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 3));
  size_t len;
  EXPECT_EQ(decode_utf8("\xe1\x9e\x80", 0, &len), U'\u1780');
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(decode_utf8("\xff", 0, &len), U'\uFFFD');
  // A truncated three-byte sequence yields U+FFFD with a length of 1, so a caller advancing by
  // `len` steps past the lead byte alone and resumes at the next byte.
  EXPECT_EQ(decode_utf8("\xe1\x9e", 0, &len), U'\uFFFD');
  EXPECT_EQ(len, 1u);
}

// A valid but truncated prefix becomes one U+FFFD, while a byte that no well-formed sequence may
// follow (0xC0 as a lead, 0xA0 after 0xED) ends the run, so each such byte gets its own
// replacement.
TEST(UnicodeTest, LossyConversionReplacesMaximalIllFormedRuns) {
  EXPECT_EQ(utf8_lossy("h\u00e9llo \U0001F600"), "h\u00e9llo \U0001F600");
  EXPECT_EQ(utf8_lossy("a\xff"), "a\uFFFD");
  EXPECT_EQ(utf8_lossy("\xe2\x82x"), "\uFFFDx");                 // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");   // surrogate: three stray bytes
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\uFFFD");
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");             // overlong lead byte
}

}  // namespace
}  // namespace quelmar::util
