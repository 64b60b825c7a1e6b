// A compact, complete text form of parsed statements so that parser tests can be written as tables of
// (SQL text, expected tree). Select fields are printed only when they differ from their defaults.
#pragma once

#include <string>
#include <vector>

#include "quelmar/sql/ast.h"

namespace quelmar::sql::testing {

std::string expr_text(const Expr& e);
std::string pred_text(const WherePred& p);
std::string select_text(const SelectStmt& s);
std::string stmt_text(const Stmt& s);
// The statements joined by " | ".
// A parse error without the " (at position N, near X)" the parser appends to messages that lack a
// position, so tables of messages can list the messages themselves.
std::string without_position(const std::string& message);

std::string stmts_text(const std::vector<Stmt>& stmts);

}  // namespace quelmar::sql::testing
