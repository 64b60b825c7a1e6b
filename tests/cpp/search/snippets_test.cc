#include <gtest/gtest.h>

#include "quelmar/search/snippets.h"

namespace quelmar::search {
namespace {

constexpr sparse::TokenizerKind kAscii = sparse::TokenizerKind::kAscii;

std::string snip(std::string_view text, std::string_view query, size_t len) {
  return generate_snippet(text, snippet_query_tokens(query, kAscii), len, "<em>", "</em>", kAscii);
}

TEST(SnippetsTest, NoMatchCutsAtTheLengthAndMarksTheCut) {
  EXPECT_EQ(snip("  short\t text ", "zzz", 160), "short text");
  EXPECT_EQ(snip("", "zzz", 160), "");
  EXPECT_EQ(snip("aaaaaaaaaaaaaaaaaaaa bbb", "", 5), "aaaaaaaaaaaaaaaa\u2026");
  // The cut moves forward to a character boundary: 15 ASCII bytes then a two-byte character.
  EXPECT_EQ(snip("aaaaaaaaaaaaaaa\u00e9tail", "zzz", 16), "aaaaaaaaaaaaaaa\u00e9\u2026");
}

TEST(SnippetsTest, OnlyExactTermsAreMarked) {
  EXPECT_EQ(snip("Start the ART show", "art", 160), "Start the <em>ART</em> show");
  EXPECT_EQ(snippet_query_tokens("Art art ART!", kAscii), (QueryTerms{"art"}));
}

TEST(SnippetsTest, WindowAroundTheDensestCluster) {
  std::string text = "match " + std::string(300, 'x') + " tail";
  const std::string s = snip(text, "match", 40);
  EXPECT_EQ(s.rfind("<em>match</em> ", 0), 0u) << s;
  EXPECT_EQ(s.substr(s.size() - 3), "\u2026");

  // With L = 5 the window is 16 bytes, 8 on each side of the anchor at byte 21: [13, 29).
  const std::string t = std::string(20, 'a') + " key " + std::string(20, 'b');
  EXPECT_EQ(snip(t, "key", 5), "\u2026aaaaaaa <em>key</em> bbbb\u2026");

  // The later pair of matches beats the lone first one.
  const std::string dense = "one " + std::string(200, '-') + " two three " + std::string(200, '-');
  const std::string d = snip(dense, "one two three", 40);
  EXPECT_NE(d.find("<em>two</em> <em>three</em>"), std::string::npos) << d;
  EXPECT_EQ(d.find("<em>one</em>"), std::string::npos);
}

TEST(SnippetsTest, EdgesNeverSplitCharactersOrMarkCutWords) {
  // Anchor at byte 21; the window [13, 29) lands inside two-byte characters and widens to [12, 30).
  const std::string text = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 word \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::string s = snip(text, "word", 16);
  EXPECT_EQ(s, "\u2026\u00e9\u00e9\u00e9\u00e9 <em>word</em> \u00e9\u00e9\u2026");
  // A matched word straddling the window edge is copied without markers.
  const std::string straddle = "key " + std::string(4, 'z') + " keyword key";
  const std::string t = snip(straddle, "key keyword", 16);
  EXPECT_NE(t.find("<em>key</em>"), std::string::npos) << t;
  EXPECT_EQ(normalize_ws("\u3000 a \u00a0 b\n"), "a b");
}

TEST(SnippetsTest, UnicodeTablesFoldTermsAndMarkOverlappingBigramsOnce) {
  constexpr auto kUnicode = sparse::TokenizerKind::kUnicode;
  // 東京都 holds the bigrams 東京 and 京都; STRASSE folds like straße.
  const std::string text = "Das \u6771\u4eac\u90fd, die STRASSE.";
  EXPECT_EQ(generate_snippet(text, snippet_query_tokens("\u6771\u4eac\u90fd stra\u00dfe", kUnicode), 160, "[", "]",
                             kUnicode),
            "Das [\u6771\u4eac\u90fd], die [STRASSE].");
  EXPECT_EQ(generate_snippet(text, snippet_query_tokens("\u4eac\u90fd", kUnicode), 160, "[", "]", kUnicode),
            "Das \u6771[\u4eac\u90fd], die STRASSE.");
}

}  // namespace
}  // namespace quelmar::search
