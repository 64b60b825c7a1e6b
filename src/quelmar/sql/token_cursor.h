// The parser's cursor over a token list and the small parsing steps shared by the statement and SELECT
// grammars.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/sql/lexer.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

using util::lower_ascii;
using util::upper_ascii;

struct QualifiedName {
  std::optional<std::string> namespace_name;
  std::string table;
  // "namespace.table", or the table alone.
  std::string full() const { return namespace_name ? *namespace_name + "." + table : table; }
};

class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<Token>& tokens, size_t pos = 0) : tokens_(tokens), pos_(pos) {}

  // The token `ahead` places after the cursor; Eof past the end of the list.
  const Token& peek(size_t ahead = 0) const;
  void advance(size_t n = 1) { pos_ = pos_ + n > tokens_.size() ? tokens_.size() : pos_ + n; }
  size_t pos() const { return pos_; }

  bool at(TokenKind k, size_t ahead = 0) const { return peek(ahead).kind == k; }
  bool at_word(std::string_view word, size_t ahead = 0) const { return peek(ahead).is_word(word); }
  // Consumes the token when it is `k` / the word `word`.
  bool accept(TokenKind k);
  bool accept_word(std::string_view word);

  // The word `keyword` (upper case) must be at the cursor: "expected {}, got {}" or "expected {}".
  util::Status expect_ident(std::string_view keyword);
  // name or namespace.name, both lower-cased.
  util::Result<QualifiedName> parse_qualified_table();
  // A word (lower-cased), an integer (its digits, with a minus sign when negative) or a string (its
  // content).
  util::Result<std::string> parse_literal();
  // An integer that must not be negative (LIMIT 5, GRAPH EXPAND 2); `what` names it in the messages.
  util::Result<uint32_t> parse_count(std::string_view what);
  // A type word with an optional bracketed precision, lower-cased.
  util::Result<std::string> parse_type_at();
  // After a type word: appends "(...)" or "[...]" with its words, integers and commas; an unclosed
  // bracket is an error.
  util::Status consume_type_precision(std::string& type_text);

  // Nesting of grouped predicates and function calls is bounded so that no input can exhaust the
  // stack: enter_nested fails with kNestingTooDeep past kMaxNesting levels.
  static constexpr int kMaxNesting = 256;
  static constexpr const char* kNestingTooDeep = "expression nested deeper than 256 levels";
  util::Status enter_nested();
  void leave_nested() { --nesting_; }

 private:
  const std::vector<Token>& tokens_;
  size_t pos_;
  int nesting_ = 0;
};

}  // namespace quelmar::sql
