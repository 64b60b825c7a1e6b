// The SQL parser: a hand-written recursive descent over the lexer's tokens. Keywords are Ident tokens
// compared by their upper-cased text, so any keyword can also serve as a name.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "quelmar/sql/ast.h"
#include "quelmar/sql/lexer.h"
#include "quelmar/sql/params.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

// Every statement of `text`. Unknown words and stray tokens between statements are skipped; the first
// error aborts the whole call and no statement is returned.
util::Result<std::vector<Stmt>> parse(std::string_view text);
// The same with parameters bound to `params` (see bind_params); without values a parameter is an error.
util::Result<std::vector<Stmt>> parse(std::string_view text, const Params& params);

// One SELECT starting at its SELECT keyword at `cursor`. On success the cursor rests on the token that
// ended the statement (")", ";" or Eof), not consumed.
util::Result<SelectStmt> parse_select_stmt(const std::vector<Token>& tokens, size_t& cursor);

// A predicate on its own, as it would follow WHERE; any text after it is an error.
util::Result<WherePred> parse_where_predicate(std::string_view text);

}  // namespace quelmar::sql
