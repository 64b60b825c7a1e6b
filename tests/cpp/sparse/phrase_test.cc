/*
 * Tests phrase handling in queries. quoted_phrases extracts the quoted texts as views into the
 * query, or reports the unclosed quote by its character position. QueryPhrases parses those
 * phrases with a chosen tokenizer and checks whether a document text holds every one of them, with
 * its words adjacent and in order.
 */
#include "quelmar/sparse/phrase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar::sparse {
namespace {

TEST(PhraseTest, QuotedTextsInOrderAndUnbalancedQuotesByPosition) {
  using Texts = std::vector<std::string_view>;
  // Quotes are stripped and only the text between a pair is returned; the unquoted words are not
  // part of the result.
  EXPECT_EQ(*quoted_phrases("\"heart attack\" risk"), (Texts{"heart attack"}));
  EXPECT_EQ(*quoted_phrases("a \"b\" c \"d e\""), (Texts{"b", "d e"}));
  // An empty pair still yields one empty phrase; QueryPhrases is what drops it, as the loop at the
  // end shows.
  EXPECT_EQ(*quoted_phrases("\"\" plain"), (Texts{""}));
  EXPECT_EQ(*quoted_phrases("no quotes"), Texts{});
  struct Bad {
    std::string query;
    std::string position;
  };
  // Positions count characters from 1, not bytes; the quote named is the one left open.
  for (const Bad& b : std::vector<Bad>{{"risk \"heart", "6"}, {"\"a\" \"b", "5"}, {"\"", "1"},
                                       {"\xC3\xA9t\xC3\xA9 \"x", "5"}}) {
    const auto r = quoted_phrases(b.query);
    ASSERT_FALSE(r.is_ok()) << b.query;
    EXPECT_EQ(r.message(), "unbalanced quote: the \" at position " + b.position + " of the query has no closing \"");
  }
}

TEST(PhraseTest, PhrasesNeedTheirWordsAdjacentAndInOrder) {
  struct Case {
    TokenizerKind kind;
    std::string query;
    std::string text;
    bool want;
  };
  // Matching compares tokens after the tokenizer's own normalisation: case always folds, English
  // also stems and keeps stop words as placeholders. The unicode cases need every token of the
  // quoted text, so a text holding only its first six bytes fails.
  const std::vector<Case> cases = {
      {TokenizerKind::kAscii, "\"heart attack\" risk", "A HEART attack occurred", true},
      {TokenizerKind::kAscii, "\"heart attack\"", "heart, attack", true},  // punctuation between is no word
      {TokenizerKind::kAscii, "\"heart attack\"", "attack heart", false},
      {TokenizerKind::kAscii, "\"heart attack\"", "heart big attack", false},
      {TokenizerKind::kAscii, "\"heart attacks\"", "heart attack", false},  // no stems without an analyzer
      {TokenizerKind::kAscii, "\"attack\"", "heart attack", true},
      {TokenizerKind::kAscii, "\"a b\" \"c d\"", "a b x c d", true},  // every phrase is required
      {TokenizerKind::kAscii, "\"a b\" \"c d\"", "a b x c", false},
      {TokenizerKind::kEnglish, "\"heart attacks\"", "Heart attacked", true},
      {TokenizerKind::kEnglish, "\"heart of gold\"", "the Heart OF Gold", true},
      {TokenizerKind::kEnglish, "\"heart of gold\"", "heart in gold", false},  // stop words compare too
      {TokenizerKind::kEnglish, "\"heart of gold\"", "heart gold", false},
      {TokenizerKind::kEnglish, "\"heart gold\"", "heart of gold", false},     // and take their place
      {TokenizerKind::kEnglish, "\"to be\"", "to be or not", true},
      {TokenizerKind::kEnglish, "\"to be\"", "be to", false},
      {TokenizerKind::kEnglish, "\"of\"", "off", false},  // a stop word never equals a term
      {TokenizerKind::kUnicode, "\"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\"", "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE", true},
      {TokenizerKind::kUnicode, "\"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\"", "\xE6\x9D\xB1\xE4\xBA\xAC", false},
  };
  for (const Case& c : cases) {
    const auto phrases = QueryPhrases::parse(c.kind, c.query);
    ASSERT_TRUE(phrases.is_ok()) << c.query;
    // Every query here has a quoted phrase with words in it, so the parsed set is never empty.
    EXPECT_FALSE(phrases->empty()) << c.query;
    EXPECT_EQ(phrases->held_by(c.text), c.want) << tokenizer_name(c.kind) << ": " << c.query << " in " << c.text;
  }
  // Quotes around nothing (or punctuation alone) ask for nothing.
  for (const char* q : {"plain words", "\"\" x", "\" , \" x"}) EXPECT_TRUE(QueryPhrases::parse(TokenizerKind::kEnglish, q)->empty()) << q;
}

}  // namespace
}  // namespace quelmar::sparse
