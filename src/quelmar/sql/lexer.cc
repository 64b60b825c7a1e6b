#include "quelmar/sql/lexer.h"

#include <charconv>

#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::sql {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// A run of digits and points starting at a digit; a run that does not read as a number yields nothing.
void lex_number(std::string_view run, std::vector<Token>& out) {
  if (run.find('.') != std::string_view::npos) {
    if (auto v = util::parse_f32(run)) out.push_back(Token::float_token(*v));
    return;
  }
  uint32_t v = 0;
  auto res = std::from_chars(run.data(), run.data() + run.size(), v);
  if (res.ec == std::errc() && res.ptr == run.data() + run.size()) out.push_back(Token::integer_token(v));
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_blank(c)) {
      ++i;
    } else if (c == '\'') {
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
      if (closed) {
        out.push_back(Token::string(util::utf8_lossy(content)));
        i = j + 1;
      } else {
        // Unterminated: everything after the opening quote, doubled quotes left as written.
        out.push_back(Token::string(util::utf8_lossy(text.substr(i + 1))));
        i = n;
      }
    } else if (is_digit(c)) {
      size_t j = i;
      while (j < n && (is_digit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
      lex_number(text.substr(i, j - i), out);
      i = j;
    } else if (is_letter(c) || c == '_') {
      size_t j = i;
      std::string word;
      while (j < n && is_word_char(static_cast<unsigned char>(text[j]))) {
        char w = text[j];
        if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
        word.push_back(w);
        ++j;
      }
      out.push_back(Token::ident(std::move(word)));
      i = j;
    } else {
      const bool eq_next = i + 1 < n && text[i + 1] == '=';
      TokenKind kind = TokenKind::Eof;  // Eof here means "drop the character"
      size_t width = 1;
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
      if ((c == '<' || c == '>' || c == '!') && eq_next) width = 2;
      if (kind != TokenKind::Eof) out.push_back(Token::punct(kind));
      i += width;
    }
  }
  out.push_back(Token::punct(TokenKind::Eof));
  return out;
}

std::string describe_token(const Token& t) {
  static constexpr const char* kNames[] = {"Ident",    "Integer",   "Float", "String", "LParen", "RParen",
                                           "LBracket", "RBracket",  "Comma", "Dot",    "Semicolon", "Eq",
                                           "NotEq",    "Lt",        "LtEq",  "Gt",     "GtEq",   "Star",
                                           "Eof"};
  std::string name = kNames[static_cast<size_t>(t.kind)];
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::String:
      return name + "(" + t.text + ")";
    case TokenKind::Integer:
      return name + "(" + std::to_string(t.integer) + ")";
    case TokenKind::Float:
      return name + "(" + util::format_f32_plain(t.number) + ")";
    default:
      return name;
  }
}

}  // namespace quelmar::sql
