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

TEST(TokenizerTest, UnicodeWordsFoldedCjkBigramsAndSymbols) {
  struct Case {
    std::string text;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"Hello, World-42!", {"hello", "world", "42"}},
      {"snake_case stays", {"snake_case", "stays"}},
      // Latin, Greek and Cyrillic words whole; full case folding (ß -> ss), compatibility forms (ﬁ -> fi).
      {"Caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"STRA\xC3\x9F" "E Stra\xC3\x9F" "e", {"strasse", "strasse"}},
      {"\xEF\xAC\x81sh", {"fish"}},
      {"\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", {"\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"}},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 world", {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "world"}},
      // Arabic and Hebrew words (letters and their marks stay together).
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83", {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "\xD8\xA8\xD9\x83"}},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.", {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"}},
      // 東京都: overlapping bigrams; a lone ideograph is one token; Latin next to CJK splits.
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD", {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC\xE9\x83\xBD"}},
      {"\xE4\xB8\xAD abc\xE6\x96\x87", {"\xE4\xB8\xAD", "abc", "\xE6\x96\x87"}},
      // Kana and Hangul runs are bigrams too; half-width katakana folds to full width.
      {"\xE3\x81\x8B\xE3\x81\xAA", {"\xE3\x81\x8B\xE3\x81\xAA"}},
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", {"\xED\x95\x9C\xEA\xB5\xAD", "\xEA\xB5\xAD\xEC\x96\xB4"}},
      {"\xEF\xBD\xB6", {"\xE3\x82\xAB"}},
      // Each emoji is a token; a variation selector or joiner around it is not.
      {"I \xE2\x9D\xA4\xEF\xB8\x8F pizza\xF0\x9F\x8D\x95!", {"i", "\xE2\x9D\xA4", "pizza", "\xF0\x9F\x8D\x95"}},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", {"\xF0\x9F\x91\xA8", "\xF0\x9F\x91\xA9"}},
      // Invalid bytes and stray marks separate.
      {"ab\xFF" "cd\xE1\x9E", {"ab", "cd"}},
      {"\xCC\x81x", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(TokenizerKind::kUnicode, c.text), c.want) << c.text;
}

TEST(TokenizerTest, UnicodeSpansPointAtTheOriginalTextAndBigramsOverlap) {
  const std::string text = "x \xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD \xC3\x89t\xC3\xA9";
  std::vector<std::pair<size_t, size_t>> spans;
  for_each_token_span(TokenizerKind::kUnicode, text, [&](size_t s, size_t e, TokenClass) { spans.emplace_back(s, e); });
  const std::vector<std::pair<size_t, size_t>> want = {{0, 1}, {2, 8}, {5, 11}, {12, 17}};
  EXPECT_EQ(spans, want);
}

TEST(TokenizerTest, KindsHaveNamesAndAsciiIsTheDefault) {
  EXPECT_EQ(parse_tokenizer_kind("ascii"), TokenizerKind::kAscii);
  EXPECT_EQ(parse_tokenizer_kind("unicode"), TokenizerKind::kUnicode);
  for (const char* bad : {"", "Unicode", "icu", "ascii "}) EXPECT_FALSE(parse_tokenizer_kind(bad).has_value()) << bad;
  for (TokenizerKind k : {TokenizerKind::kAscii, TokenizerKind::kUnicode})
    EXPECT_EQ(parse_tokenizer_kind(tokenizer_name(k)), k);
  const std::string text = "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC X9";
  EXPECT_EQ(tokenize(TokenizerKind::kAscii, text), tokenize(text));
}

TEST(TokenizerTest, LanguageAnalyzersStemAndEnglishDropsStopWords) {
  struct Case {
    TokenizerKind kind;
    std::string text;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {TokenizerKind::kEnglish, "Running studies of the RUNNERS", {"run", "studi", "runner"}},
      {TokenizerKind::kEnglish, "The study is not over", {"studi"}},
      // The word rule splits at the apostrophe; the pieces are terms ("T cells").
      {TokenizerKind::kEnglish, "Don't stop T cells", {"don", "t", "stop", "t", "cell"}},
      // Folding before stemming; CJK bigrams, digits and symbols pass unchanged.
      {TokenizerKind::kEnglish, "STRA\xC3\x9F" "E 2019 \xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD \xF0\x9F\x8D\x95",
       {"strass", "2019", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC\xE9\x83\xBD", "\xF0\x9F\x8D\x95"}},
      // Other languages stem but keep every word ("les" is a term).
      {TokenizerKind::kFrench, "les chevaux", {"le", "cheval"}},
      {TokenizerKind::kGerman, "H\xC3\xA4user Haus", {"haus", "haus"}},
      {TokenizerKind::kRussian, "\xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8 \xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0",
       {"\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3", "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3"}},
      {TokenizerKind::kEnglish, "", {}},
      {TokenizerKind::kEnglish, "the of and", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.kind, c.text), c.want) << tokenizer_name(c.kind) << ": " << c.text;
}

TEST(TokenizerTest, EveryAnalyzerHasItsStemmerAndItsName) {
  size_t analyzers = 0;
  for (TokenizerKind kind : tokenizer_kinds()) {
    EXPECT_EQ(parse_tokenizer_kind(tokenizer_name(kind)), kind);
    if (!is_language_analyzer(kind)) continue;
    ++analyzers;
    // A missing stemmer would stop the process here.
    EXPECT_EQ(tokenize(kind, "abc 123").size(), 2u) << tokenizer_name(kind);
    EXPECT_NE(unknown_tokenizer_message("x").find(std::string(tokenizer_name(kind))), std::string::npos);
  }
  EXPECT_EQ(analyzers, 28u);
  EXPECT_FALSE(parse_tokenizer_kind("porter").has_value());  // an algorithm, not a language
  EXPECT_FALSE(parse_tokenizer_kind("English").has_value());
}

TEST(TokenizerTest, AnalyzerSpansAreTheWordsAsWritten) {
  const std::string text = "The Runners ran";
  Tokens raw, terms;
  std::string term;
  for_each_token_span(TokenizerKind::kEnglish, text, [&](size_t s, size_t e, TokenClass cls) {
    if (!analyze_token(TokenizerKind::kEnglish, text.substr(s, e - s), cls, term)) return;
    raw.push_back(text.substr(s, e - s));
    terms.push_back(term);
  });
  EXPECT_EQ(raw, (Tokens{"Runners", "ran"}));
  EXPECT_EQ(terms, (Tokens{"runner", "ran"}));
}

}  // namespace
}  // namespace quelmar::sparse
