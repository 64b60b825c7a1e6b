// The SQL lexer: text to a flat token list. A character the dialect has no use for, a malformed or
// out-of-range number and an unterminated string are errors that name what was found and where, so that
// nothing the user wrote is silently dropped. Numbers carry their sign; "--" starts a comment that runs to
// the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/sql/source_pos.h"
#include "quelmar/util/status.h"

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
  Param,      // a parameter: "?" (empty text) or ":name" (text: the name); replaced by bind_params
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;       // Ident (upper-cased), String (content), Integer (decimal), Float (as written)
  uint32_t integer = 0;   // Integer: the magnitude
  float number = 0;       // Float: the value, sign included
  bool negative = false;  // Integer: written with a minus sign
  SourcePos pos;

  static Token make(TokenKind k, std::string text = {}) {
    Token t;
    t.kind = k;
    t.text = std::move(text);
    return t;
  }
  static Token ident(std::string word) { return make(TokenKind::Ident, std::move(word)); }
  static Token string(std::string content) { return make(TokenKind::String, std::move(content)); }
  static Token integer_token(uint32_t v, bool negative = false) {
    Token t = make(TokenKind::Integer, (negative && v != 0 ? "-" : "") + std::to_string(v));
    t.integer = v;
    t.negative = negative && v != 0;
    return t;
  }
  static Token float_token(float v, std::string written) {
    Token t = make(TokenKind::Float, std::move(written));
    t.number = v;
    return t;
  }
  static Token punct(TokenKind k) { return make(k); }

  bool is(TokenKind k) const { return kind == k; }
  // An Ident whose (upper-cased) text is `word`.
  bool is_word(std::string_view word) const { return kind == TokenKind::Ident && text == word; }
  bool is_comparison() const { return kind >= TokenKind::Eq && kind <= TokenKind::GtEq; }

  bool operator==(const Token&) const = default;
};

// The tokens of `text` in source order, always ending with exactly one Eof; or the first lexical error,
// as "syntax error at position {}: {}".
util::Result<std::vector<Token>> tokenize(std::string_view text);

// A short name of a token for diagnostics and tests ("Ident(SELECT)", "Integer(7)", "Comma").
std::string describe_token(const Token& t);

// The token as a user would recognise it in a message: the word, the number as written, the quoted
// string, the punctuation character, or "end of text".
std::string token_spelling(const Token& t);

// "syntax error at position {}: {}" for the token's position.
util::Error syntax_error(const Token& at, std::string_view message);

}  // namespace quelmar::sql
