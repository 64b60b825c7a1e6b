#include "quelmar/sparse/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar::sparse {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizerTest, SplitsByCharacterClass) {
  const std::string ka = "\xE1\x9E\x80";    // U+1780, first Khmer letter
  const std::string kb = "\xE1\x9F\xBF";    // U+17FF, last of the main Khmer block
  const std::string ks = "\xE1\xA7\xA0";    // U+19E0, Khmer symbols block
  const std::string ks_end = "\xE1\xA7\xBF";  // U+19FF
  const std::string mongolian = "\xE1\xA0\x80";  // U+1800, just past Khmer: a separator
  const std::string before_symbols = "\xE1\xA7\x9F";  // U+19DF: a separator
  struct Case {
    std::string text;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ,.;!  ", {}},
      {"Hello, World-42!", {"hello", "world", "42"}},
      {"caf\xC3\xA9", {"caf"}},                       // café
      {"na\xC3\xAFve", {"na", "ve"}},                 // naïve
      {"ABC abc", {"abc", "abc"}},
      {"abc" + ka, {"abc", ka}},
      {ka + kb + "X9" + ks + ks_end, {ka + kb, "x9", ks + ks_end}},
      {ka + mongolian + kb, {ka, kb}},
      {ka + before_symbols + ks, {ka, ks}},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 world", {"world"}},  // Cyrillic separates
      {"\xE4\xB8\xAD" "abc" "\xE6\x96\x87", {"abc"}},                                  // CJK separates
      {"x\ty\nz\x01w", {"x", "y", "z", "w"}},
      {"a_b", {"a", "b"}},
      // Bytes that are not UTF-8 separate; a truncated Khmer sequence is not Khmer.
      {"ab\xFF" "cd\xE1\x9E", {"ab", "cd"}},
      {"\xE1\x9E" "q", {"q"}},
      {"\x80\x80z", {"z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(TokenizerTest, TokenizeIntoAppendsAndSpansPointAtTheOriginalText) {
  Tokens out = {"keep"};
  tokenize_into("A b", out);
  EXPECT_EQ(out, (Tokens{"keep", "a", "b"}));

  const std::string text = "  Foo\xC3\xA9" "BAR \xE1\x9E\x80x";
  std::vector<std::string> raw;
  for_each_token_span(text, [&](size_t s, size_t e, TokenClass) { raw.push_back(text.substr(s, e - s)); });
  EXPECT_EQ(raw, (Tokens{"Foo", "BAR", "\xE1\x9E\x80", "x"}));
}

}  // namespace
}  // namespace quelmar::sparse
