/*
 * Turns SQL text into a flat token list in one forward pass. tokenize looks at the current byte
 * and picks one branch: blanks, "--" comments, quoted strings, numbers (with a sign folded in when
 * a digit follows), ASCII words (upper-cased), parameters, or one- and two-character punctuation.
 * The first problem it meets ends the scan with an error carrying a 1-based character position,
 * which Positions computes. Positions only moves forward, so it must be asked for byte offsets in
 * non-decreasing order, and tokenize always asks that way. describe_token and token_spelling index
 * tables by the numeric value of TokenKind, so those tables must follow the enum's order.
 */
#include "quelmar/sql/lexer.h"

#include <charconv>
#include <cmath>

#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::sql {
namespace {

// Vertical tab (0x0B) is not blank here, so it reaches the punctuation branch and is reported as
// "byte 0x0b".
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// ASCII only: a byte of 0x80 or above is never a word character, so a non-ASCII letter outside a
// string is an unexpected character.
bool is_word_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// Character positions for messages, counted incrementally as the scan moves forward.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}
  // Moves byte_ forward to `byte`, counting every byte that is not a UTF-8 continuation byte
  // (10xxxxxx), and returns the count plus one. For "é x" (C3 A9 20 78), at(3) counts C3 and 20
  // and returns 3, the position of 'x'. A smaller offset than an earlier call returns the earlier,
  // larger result, and offsets past the end stop at the text's size.
  uint32_t at(size_t byte) {
    for (; byte_ < byte && byte_ < text_.size(); ++byte_)
      if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++chars_;
    return chars_ + 1;
  }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  uint32_t chars_ = 0;
};

util::Error error_at(uint32_t pos, std::string_view message) {
  return util::err("syntax error at position " + std::to_string(pos) + ": " + std::string(message));
}

// A run of digits and points (with its sign) as one number token.
util::Result<Token> lex_number(std::string_view run, bool negative, uint32_t pos) {
  // `written` keeps the sign so messages show what the user typed. A run holding any point goes to
  // parse_f32, and the sign is applied after parsing. An infinite result is reported as out of
  // range rather than kept.
  const std::string written = (negative ? "-" : "") + std::string(run);
  if (run.find('.') != std::string_view::npos) {
    const auto v = util::parse_f32(run);
    if (!v) return error_at(pos, "malformed number " + written);
    if (!std::isfinite(*v)) return error_at(pos, "number " + written + " is out of range");
    return Token::float_token(negative ? -*v : *v, written);
  }
  // The integer path parses the magnitude into uint32_t, and from_chars fails on overflow, so
  // "4294967296" gets the out-of-range message. A negative number has the same magnitude limit,
  // with the sign kept in the token's flag.
  uint32_t v = 0;
  auto res = std::from_chars(run.data(), run.data() + run.size(), v);
  if (res.ec != std::errc() || res.ptr != run.data() + run.size())
    return error_at(pos, "number " + written + " is out of range (at most 4294967295)");
  return Token::integer_token(v, negative);
}

// A non-ASCII lead byte is shown together with up to three following continuation bytes, passed
// through utf8_lossy. Control bytes and DEL are shown in hex, as in "byte 0x01", so nothing
// unprintable lands in a message.
std::string shown_char(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
    return "'" + util::utf8_lossy(text.substr(i, n)) + "'";
  }
  if (c < 0x20 || c == 0x7F) {
    static const char* kHex = "0123456789abcdef";
    return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
  }
  return "'" + std::string(1, static_cast<char>(c)) + "'";
}

}  // namespace

// Tokens are appended in source order. Every branch advances i, so the loop always ends, and the
// Eof token pushed after it is the only Eof.
util::Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> out;
  Positions positions(text);
  const size_t n = text.size();
  size_t i = 0;
  // Each token's position is that of its first byte: the opening quote, the sign, or the colon.
  auto push = [&](Token t, size_t start) {
    t.pos.at = positions.at(start);
    out.push_back(std::move(t));
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The sign is decided before the dispatch, and there is no minus operator. "x-1" and "x -1"
    // both lex as Ident then Integer(-1), while "-x" is an error. "--" cannot be a sign because a
    // digit must follow. A comment is skipped up to, but not past, its newline, which the next
    // iteration treats as blank.
    const bool sign = (c == '-' || c == '+') && i + 1 < n && is_digit(static_cast<unsigned char>(text[i + 1]));
    if (is_blank(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\'') {
      // Inside a string, '' stands for one quote, and all other bytes are copied raw, newlines
      // included. An unclosed string is reported at its opening quote, and i = j + 1 later skips
      // the closing quote.
      std::string content;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\'') {
          if (j + 1 < n && text[j + 1] == '\'') {
            content.push_back('\'');
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        content.push_back(text[j]);
        ++j;
      }
      if (!closed) return error_at(positions.at(i), "unterminated string (no closing ')");
      push(Token::string(util::utf8_lossy(content)), i);
      i = j + 1;
    } else if (is_digit(c) || sign) {
      // Digits and points are taken as one run, so "1.2.3" and "1." reach lex_number whole. ".5"
      // starts with a point, so it lexes as Dot and then Integer(5).
      const size_t start = i;
      if (sign) ++i;
      size_t j = i;
      while (j < n && (is_digit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
      QM_ASSIGN_OR_RETURN(Token t, lex_number(text.substr(i, j - i), c == '-', positions.at(start)));
      push(std::move(t), start);
      i = j;
    } else if (is_letter(c) || c == '_') {
      size_t j = i;
      std::string word;
      // Words are upper-cased here, so keyword checks and is_word compare against upper-case text.
      while (j < n && is_word_char(static_cast<unsigned char>(text[j]))) {
        char w = text[j];
        if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
        word.push_back(w);
        ++j;
      }
      push(Token::ident(std::move(word)), i);
      i = j;
    } else if (c == '?') {
      // A "?" parameter carries empty text, which is how bind_params tells it apart from ":name".
      push(Token::make(TokenKind::Param), i);
      ++i;
    } else if (c == ':' && i + 1 < n && (is_letter(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_')) {
      // The name after ':' keeps its case and excludes the colon. A ':' not followed by a letter
      // or '_' falls through to the punctuation switch and is an error.
      size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(text[j]))) ++j;
      push(Token::make(TokenKind::Param, std::string(text.substr(i + 1, j - i - 1))), i);
      i = j;
    } else {
      // Only '<', '>' and '!' combine with a following '='. "<>" lexes as Lt then Gt, "==" as two
      // Eq tokens, and a lone '!' is an error.
      const bool eq_next = i + 1 < n && text[i + 1] == '=';
      TokenKind kind = TokenKind::Eof;  // Eof here means "no token for this character"
      switch (c) {
        case '(': kind = TokenKind::LParen; break;
        case ')': kind = TokenKind::RParen; break;
        case '[': kind = TokenKind::LBracket; break;
        case ']': kind = TokenKind::RBracket; break;
        case ',': kind = TokenKind::Comma; break;
        case '.': kind = TokenKind::Dot; break;
        case ';': kind = TokenKind::Semicolon; break;
        case '=': kind = TokenKind::Eq; break;
        case '*': kind = TokenKind::Star; break;
        case '<': kind = eq_next ? TokenKind::LtEq : TokenKind::Lt; break;
        case '>': kind = eq_next ? TokenKind::GtEq : TokenKind::Gt; break;
        case '!': kind = eq_next ? TokenKind::NotEq : TokenKind::Eof; break;
        default: break;
      }
      if (kind == TokenKind::Eof) {
        std::string message = "unexpected character " + shown_char(text, i);
        // A double quote gets a hint, since only single quotes open strings in this dialect.
        if (c == '"') message += " (strings are written in single quotes)";
        return error_at(positions.at(i), message);
      }
      push(Token::punct(kind), i);
      // The lookahead '=' is consumed only when it formed a two-character operator.
      i += (c == '<' || c == '>' || c == '!') && eq_next ? 2 : 1;
    }
  }
  // Eof sits one character past the end of the text, so an error at end of text points just after
  // the last character.
  push(Token::punct(TokenKind::Eof), n);
  return out;
}

std::string describe_token(const Token& t) {
  // Twenty names indexed by the numeric value of TokenKind; adding or reordering a kind means
  // updating this table.
  static constexpr const char* kNames[] = {"Ident",    "Integer",   "Float", "String", "LParen", "RParen",
                                           "LBracket", "RBracket",  "Comma", "Dot",    "Semicolon", "Eq",
                                           "NotEq",    "Lt",        "LtEq",  "Gt",     "GtEq",   "Star",
                                           "Param",    "Eof"};
  std::string name = kNames[static_cast<size_t>(t.kind)];
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::String:
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::Param:
      // Integer text includes "-" when negative, and an unnamed parameter prints as "Param()".
      return name + "(" + t.text + ")";
    default:
      return name;
  }
}

// String content is quoted again with inner quotes doubled, so the content it's is shown as
// 'it''s'.
std::string token_spelling(const Token& t) {
  // Indexed by TokenKind like kNames. The empty entries belong to kinds handled by the earlier
  // cases.
  static constexpr const char* kPunct[] = {"", "", "", "", "(", ")", "[", "]", ",", ".", ";",
                                           "=", "!=", "<", "<=", ">", ">=", "*", "?", ""};
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Integer:
    case TokenKind::Float:
      return t.text;
    case TokenKind::String: {
      std::string out = "'";
      for (char c : t.text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      return out + "'";
    }
    case TokenKind::Param:
      return t.text.empty() ? "?" : ":" + t.text;
    case TokenKind::Eof:
      return "end of text";
    default:
      return kPunct[static_cast<size_t>(t.kind)];
  }
}

// Gives parser errors the same "syntax error at position" prefix as lexer errors, which
// with_position in the parser relies on to avoid adding a second position.
util::Error syntax_error(const Token& at, std::string_view message) { return error_at(at.pos.at, message); }

}  // namespace quelmar::sql
