// Any text through the lexer, the parser, the binder and the formatter: nothing may crash, a token list
// always ends with exactly one Eof, and every parsed SELECT formats to text that parses back to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelmar/sql/binder.h"
#include "quelmar/sql/formatter.h"
#include "quelmar/sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelmar::sql;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lexed = tokenize(text);
  if (lexed.is_ok()) {
    const std::vector<Token>& tokens = *lexed;
    size_t eofs = 0;
    for (const Token& t : tokens) eofs += t.is(TokenKind::Eof);
    if (tokens.empty() || !tokens.back().is(TokenKind::Eof) || eofs != 1) __builtin_trap();
  }

  auto stmts = parse(text);
  if (!stmts) return 0;
  for (const Stmt& s : *stmts) {
    if (const auto* sel = std::get_if<Select>(&s)) {
      auto again = parse(format_select(sel->select));
      if (!again || again->size() != 1 || !(std::get<Select>((*again)[0]).select == sel->select)) __builtin_trap();
    }
    if (const auto* view = std::get_if<CreateMaterializedView>(&s)) (void)format_select(view->select);
  }
  Binder binder;
  (void)binder.bind(*stmts);
  return 0;
}
