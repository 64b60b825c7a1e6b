// The SQL lexer: text to a flat token list. It never fails; meaningless characters are dropped and
// malformed numbers vanish, so that every error is reported by the parser in its own words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::sql {

// The order is the numbering the parser relies on: the comparison kinds Eq..GtEq map to the comparison
// operators of the syntax tree by subtracting Eq.
enum class TokenKind : uint8_t {
  Ident = 0,  // a word, upper-cased; keywords are words
  Integer,    // unsigned 32-bit
  Float,      // 32-bit float
  String,     // a quoted literal's content
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Dot,
  Semicolon,
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Star,
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;      // Ident and String
  uint32_t integer = 0;  // Integer
  float number = 0;      // Float

  static Token ident(std::string word) { return Token{TokenKind::Ident, std::move(word), 0, 0}; }
  static Token string(std::string content) { return Token{TokenKind::String, std::move(content), 0, 0}; }
  static Token integer_token(uint32_t v) { return Token{TokenKind::Integer, {}, v, 0}; }
  static Token float_token(float v) { return Token{TokenKind::Float, {}, 0, v}; }
  static Token punct(TokenKind k) { return Token{k, {}, 0, 0}; }

  bool is(TokenKind k) const { return kind == k; }
  // An Ident whose (upper-cased) text is `word`.
  bool is_word(std::string_view word) const { return kind == TokenKind::Ident && text == word; }
  bool is_comparison() const { return kind >= TokenKind::Eq && kind <= TokenKind::GtEq; }

  bool operator==(const Token&) const = default;
};

// The tokens of `text` in source order, always ending with exactly one Eof.
std::vector<Token> tokenize(std::string_view text);

// A short name of a token for diagnostics and tests ("Ident(SELECT)", "Integer(7)", "Comma").
std::string describe_token(const Token& t);

}  // namespace quelmar::sql
