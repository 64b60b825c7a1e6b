#include <gtest/gtest.h>

#include <cmath>

#include "quelmar/sql/lexer.h"

namespace quelmar::sql {
namespace {

std::string lex(std::string_view text) {
  std::string out;
  for (const Token& t : tokenize(text)) {
    if (!out.empty()) out.push_back(' ');
    out += describe_token(t);
  }
  return out;
}

TEST(LexerTest, TokenTable) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "Eof"},
      {" \t\n\r\f", "Eof"},
      {"select id from Docs", "Ident(SELECT) Ident(ID) Ident(FROM) Ident(DOCS) Eof"},
      {"_x1 y_2 Z", "Ident(_X1) Ident(Y_2) Ident(Z) Eof"},
      // Strings: doubled quotes collapse; UTF-8 content is kept; an unterminated literal runs to the end
      // with its doubled quotes left as written.
      {"'it''s'", "String(it's) Eof"},
      {"'h\xC3\xA9llo'", "String(h\xC3\xA9llo) Eof"},
      {"'abc", "String(abc) Eof"},
      {"'a''b", "String(a''b) Eof"},
      {"''", "String() Eof"},
      {"'x'y'", "String(x) Ident(Y) String() Eof"},
      {"'a\xFF", "String(a\xEF\xBF\xBD) Eof"},
      // Numbers: a run of digits and points; malformed or too large runs vanish; no exponent, no sign.
      {"3.5", "Float(3.5) Eof"},
      {"3.", "Float(3) Eof"},
      {"1.2.3", "Eof"},
      {"1..2 x", "Ident(X) Eof"},
      {"4294967295", "Integer(4294967295) Eof"},
      {"4294967296", "Eof"},
      {"007", "Integer(7) Eof"},
      {"1e5", "Integer(1) Ident(E5) Eof"},
      {"12abc", "Integer(12) Ident(ABC) Eof"},
      {"-5", "Integer(5) Eof"},
      {"-0.5", "Float(0.5) Eof"},
      {"[0.1, -0.2]", "LBracket Float(0.1) Comma Float(0.2) RBracket Eof"},
      {"99999999999999999999999999999999999999999.5", "Float(inf) Eof"},
      // Operators.
      {"x>=1", "Ident(X) GtEq Integer(1) Eof"},
      {"a<=b a<b a>b", "Ident(A) LtEq Ident(B) Ident(A) Lt Ident(B) Ident(A) Gt Ident(B) Eof"},
      {"a<>b", "Ident(A) Lt Gt Ident(B) Eof"},
      {"a!=b", "Ident(A) NotEq Ident(B) Eof"},
      {"a!b", "Ident(A) Ident(B) Eof"},
      {"( ) [ ] , . ; = *", "LParen RParen LBracket RBracket Comma Dot Semicolon Eq Star Eof"},
      // Dropped characters, including bytes above 0x7F outside strings and the vertical tab.
      {"+-/:?@#$%&\"\\`{}|~^\v", "Eof"},
      {"caf\xC3\xA9", "Ident(CAF) Eof"},
      {"-- a comment", "Ident(A) Ident(COMMENT) Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.want) << "input: " << c.text;
}

TEST(LexerTest, PayloadsAreExact) {
  auto toks = tokenize("0.1 4294967295 'x'");
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0], Token::float_token(0.1f));
  EXPECT_EQ(toks[1], Token::integer_token(4294967295u));
  EXPECT_EQ(toks[2], Token::string("x"));
  EXPECT_EQ(toks[3].kind, TokenKind::Eof);
  // The comparison kinds keep their numbering: the syntax tree's operators subtract Eq from them.
  EXPECT_EQ(static_cast<int>(TokenKind::Eq), 11);
  EXPECT_EQ(static_cast<int>(TokenKind::GtEq), 16);
  EXPECT_EQ(static_cast<int>(TokenKind::Eof), 18);
}

}  // namespace
}  // namespace quelmar::sql
