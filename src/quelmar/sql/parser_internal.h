// Entry points shared between the statement grammar and the SELECT grammar.
#pragma once

#include "quelmar/sql/ast.h"
#include "quelmar/sql/token_cursor.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

// A SELECT from its SELECT keyword; stops at ")", ";" or Eof without consuming it.
util::Result<SelectStmt> parse_select_at(TokenCursor& cur);

// An or-predicate, as after WHERE and HAVING.
util::Result<WherePred> parse_predicate(TokenCursor& cur);

}  // namespace quelmar::sql
