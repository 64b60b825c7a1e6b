/*
 * Tests tokenize, which splits SQL text into tokens ending in Eof, by comparing each result with a
 * line of describe_token texts or with the exact error message. The tables cover identifiers,
 * which are upper-cased, quoted strings, signed numbers with no exponent form, operators,
 * parameters and comments, then input that must be refused rather than skipped. The last test
 * looks at payloads, byte positions and the numbers of the comparison kinds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quelmar/sql/lexer.h"

namespace quelmar::sql {
namespace {

// The tokens as text, or "error: ..." with the lexer's message.
std::string lex(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return "error: " + tokens.message();
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out.push_back(' ');
    out += describe_token(t);
  }
  return out;
}

TEST(LexerTest, TokenTable) {
  // Some rows pin behaviour that is easy to change by accident: 1e5 splits into Integer(1) and
  // Ident(E5) because there is no exponent, a leading + is dropped, -0 gives Integer(0), <> is the
  // two tokens Lt Gt, and a :name parameter keeps its case while identifiers are upper-cased.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "Eof"},
      {" \t\n\r\f", "Eof"},
      {"select id from Docs", "Ident(SELECT) Ident(ID) Ident(FROM) Ident(DOCS) Eof"},
      {"_x1 y_2 Z", "Ident(_X1) Ident(Y_2) Ident(Z) Eof"},
      // Strings: doubled quotes collapse; UTF-8 content is kept.
      {"'it''s'", "String(it's) Eof"},
      {"'h\xC3\xA9llo'", "String(h\xC3\xA9llo) Eof"},
      {"''", "String() Eof"},
      {"'x'y'", "error: syntax error at position 5: unterminated string (no closing ')"},
      {"'a\xFF'", "String(a\xEF\xBF\xBD) Eof"},
      // Numbers: a run of digits and points with its sign; no exponent.
      {"3.5", "Float(3.5) Eof"},
      {"3.", "Float(3.) Eof"},
      {"4294967295", "Integer(4294967295) Eof"},
      {"007", "Integer(7) Eof"},
      {"1e5", "Integer(1) Ident(E5) Eof"},
      {"12abc", "Integer(12) Ident(ABC) Eof"},
      {"-5 +5 -0", "Integer(-5) Integer(5) Integer(0) Eof"},
      {"-0.5", "Float(-0.5) Eof"},
      {"[0.1, -0.2]", "LBracket Float(0.1) Comma Float(-0.2) RBracket Eof"},
      {"x>=-1", "Ident(X) GtEq Integer(-1) Eof"},
      // Operators.
      {"a<=b a<b a>b", "Ident(A) LtEq Ident(B) Ident(A) Lt Ident(B) Ident(A) Gt Ident(B) Eof"},
      {"a<>b", "Ident(A) Lt Gt Ident(B) Eof"},
      {"a!=b", "Ident(A) NotEq Ident(B) Eof"},
      {"( ) [ ] , . ; = *", "LParen RParen LBracket RBracket Comma Dot Semicolon Eq Star Eof"},
      // Parameters: "?" in order, ":name" by name (kept as written); "'?'" is a string.
      {"a = ? AND b = :Lang_2 '?'", "Ident(A) Eq Param() Ident(AND) Ident(B) Eq Param(Lang_2) String(?) Eof"},
      // A double dash comments out the rest of its line.
      {"a -- b c\nd", "Ident(A) Ident(D) Eof"},
      {"-- only a comment", "Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.want) << "input: " << c.text;
}

TEST(LexerTest, NothingWrittenIsDroppedSilently) {
  // Positions count bytes from 1 and point at where the bad token starts: in the first row the
  // opening quote of 'abc is byte 27, and in x -1..2 the minus sign at byte 3 begins the malformed
  // number.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 'abc", "syntax error at position 27: unterminated string (no closing ')"},
      {"'a''b", "syntax error at position 1: unterminated string (no closing ')"},
      {"1.2.3", "syntax error at position 1: malformed number 1.2.3"},
      {"x -1..2", "syntax error at position 3: malformed number -1..2"},
      {"4294967296", "syntax error at position 1: number 4294967296 is out of range (at most 4294967295)"},
      {"99999999999999999999999999999999999999999.5",
       "syntax error at position 1: number 99999999999999999999999999999999999999999.5 is out of range"},
      {"a # b", "syntax error at position 3: unexpected character '#'"},
      {"a!b", "syntax error at position 2: unexpected character '!'"},
      {"WHERE t = \"x\"", "syntax error at position 11: unexpected character '\"' (strings are written in single quotes)"},
      {"caf\xC3\xA9 \xC3\xA9", "syntax error at position 4: unexpected character '\xC3\xA9'"},
      {"\xC3\xA9\xC3\xA9 ?", "syntax error at position 1: unexpected character '\xC3\xA9'"},
      {"'\xC3\xA9' ?x $", "syntax error at position 8: unexpected character '$'"},
      {"a : b", "syntax error at position 3: unexpected character ':'"},
      {"a\vb", "syntax error at position 2: unexpected character byte 0x0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), "error: " + std::string(c.want)) << "input: " << c.text;
}

TEST(LexerTest, PayloadsAndPositions) {
  // The positions run 1, 5, 17, 21, 23: the newline and the space before 'x' each count as one
  // byte, and Eof sits one past the 22-byte text.
  auto toks = tokenize("0.1 4294967295\n 'x' -7");
  ASSERT_TRUE(toks.is_ok());
  ASSERT_EQ(toks->size(), 5u);
  // A float token holds the text it was written with as well as its value.
  EXPECT_EQ((*toks)[0], Token::float_token(0.1f, "0.1"));
  EXPECT_EQ((*toks)[1], Token::integer_token(4294967295u));
  EXPECT_EQ((*toks)[2], Token::string("x"));
  // -7 is held as the magnitude 7 with the negative flag set, not as a signed value.
  EXPECT_EQ((*toks)[3], Token::integer_token(7, true));
  EXPECT_TRUE((*toks)[3].negative);
  EXPECT_EQ((*toks)[4].kind, TokenKind::Eof);
  std::vector<uint32_t> positions;
  for (const Token& t : *toks) positions.push_back(t.pos.at);
  EXPECT_EQ(positions, (std::vector<uint32_t>{1, 5, 17, 21, 23}));
  // The comparison kinds keep their numbering: the syntax tree's operators subtract Eq from them.
  EXPECT_EQ(static_cast<int>(TokenKind::Eq), 11);
  EXPECT_EQ(static_cast<int>(TokenKind::GtEq), 16);
  EXPECT_EQ(static_cast<int>(TokenKind::Eof), 19);
}

}  // namespace
}  // namespace quelmar::sql
