/*
 * Walks a token vector by index with lookahead, consuming a token only when it matches what the
 * caller wants. Reads past the end all yield one shared Eof token, so peeking never leaves the
 * vector. A nesting counter, raised by enter_nested and lowered by leave_nested, bounds how deeply
 * the grammar may recurse. On top of this sit helpers that read a namespace-qualified table name,
 * a literal, a non-negative count, and a column type with its bracketed precision.
 */
#include "quelmar/sql/token_cursor.h"

namespace quelmar::sql {

const Token& TokenCursor::peek(size_t ahead) const {
  // Any index at or past the end returns this token, so peek(1) on the last token and repeated
  // peeks at the end are both well-defined.
  static const Token kEof = Token::punct(TokenKind::Eof);
  const size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : kEof;
}

bool TokenCursor::accept(TokenKind k) {
  if (!at(k)) return false;
  advance();
  return true;
}

bool TokenCursor::accept_word(std::string_view word) {
  if (!at_word(word)) return false;
  advance();
  return true;
}

util::Status TokenCursor::expect_ident(std::string_view keyword) {
  const Token& t = peek();
  if (t.is_word(keyword)) {
    advance();
    return util::Status::ok();
  }
  // For a word, the message echoes it upper-cased, for example "expected ON, got USING".
  if (t.is(TokenKind::Ident)) return util::err("expected " + std::string(keyword) + ", got " + upper_ascii(t.text));
  return util::err("expected " + std::string(keyword));
}

util::Status TokenCursor::enter_nested() {
  // At the limit the counter is left unchanged, so the failed call needs no matching leave_nested.
  if (nesting_ >= kMaxNesting) return util::err(kNestingTooDeep);
  ++nesting_;
  return util::Status::ok();
}

util::Result<QualifiedName> TokenCursor::parse_qualified_table() {
  if (!at(TokenKind::Ident)) return util::err("expected table name");
  QualifiedName q;
  q.table = lower_ascii(peek().text);
  advance();
  // "ns.t" gives namespace ns and table t. A single word gives only a table, and only one dot is
  // read.
  if (accept(TokenKind::Dot)) {
    if (!at(TokenKind::Ident)) return util::err("expected table after namespace.");
    q.namespace_name = std::move(q.table);
    q.table = lower_ascii(peek().text);
    advance();
  }
  return q;
}

// Only words, integers and strings are literals, and words are lower-cased. A Float token is
// rejected here.
util::Result<std::string> TokenCursor::parse_literal() {
  const Token& t = peek();
  std::string value;
  switch (t.kind) {
    case TokenKind::Ident:
      value = lower_ascii(t.text);
      break;
    case TokenKind::Integer:
      value = t.text;
      break;
    case TokenKind::String:
      value = t.text;
      break;
    default:
      return util::err("expected literal value");
  }
  advance();
  return value;
}

util::Result<uint32_t> TokenCursor::parse_count(std::string_view what) {
  const Token& t = peek();
  if (!t.is(TokenKind::Integer))
    return syntax_error(t, std::string(what) + " requires a whole number, got " + token_spelling(t));
  // A minus sign is rejected explicitly, so only the magnitude in `integer` is ever used.
  if (t.negative) return syntax_error(t, std::string(what) + " must not be negative, got " + t.text);
  const uint32_t v = t.integer;
  advance();
  return v;
}

util::Result<std::string> TokenCursor::parse_type_at() {
  if (!at(TokenKind::Ident)) return util::err("expected column type");
  std::string type_text = peek().text;
  advance();
  QM_RETURN_IF_ERROR(consume_type_precision(type_text));
  return lower_ascii(type_text);
}

// "VARCHAR(255)" becomes "varchar(255)" and "vector[3]" keeps its brackets. Tokens other than
// words, integers and commas inside are dropped.
util::Status TokenCursor::consume_type_precision(std::string& type_text) {
  TokenKind close;
  const Token& open = peek();
  if (at(TokenKind::LParen)) {
    type_text.push_back('(');
    close = TokenKind::RParen;
  } else if (at(TokenKind::LBracket)) {
    type_text.push_back('[');
    close = TokenKind::RBracket;
  } else {
    return util::Status::ok();
  }
  advance();
  // The Eof check stops the loop, since peek past the end keeps returning Eof. The unclosed case
  // is then reported at the opening bracket.
  while (!at(close) && !at(TokenKind::Eof)) {
    const Token& t = peek();
    if (t.is(TokenKind::Ident)) type_text += t.text;
    else if (t.is(TokenKind::Integer)) type_text += t.text;
    else if (t.is(TokenKind::Comma)) type_text.push_back(',');
    advance();
  }
  if (!accept(close)) return syntax_error(open, "unclosed " + token_spelling(open) + " in column type");
  type_text.push_back(close == TokenKind::RParen ? ')' : ']');
  return util::Status::ok();
}

}  // namespace quelmar::sql
