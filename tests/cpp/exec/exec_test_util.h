// Helpers shared by the executor tests: parsing expressions and predicates out of SQL text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "quelmar/sql/ast.h"
#include "quelmar/sql/parser.h"

namespace quelmar::exec::testing {

inline sql::SelectStmt parse_select(const std::string& text) {
  auto stmts = sql::parse(text);
  EXPECT_TRUE(stmts.is_ok()) << text << ": " << (stmts.is_ok() ? "" : stmts.message());
  if (!stmts.is_ok() || stmts->size() != 1 || !std::holds_alternative<sql::Select>((*stmts)[0])) return {};
  return std::get<sql::Select>((*stmts)[0]).select;
}

// The expression of `SELECT <text> FROM t`.
inline sql::Expr parse_expr(const std::string& text) {
  sql::SelectStmt s = parse_select("SELECT " + text + " FROM t");
  if (s.projection.size() != 1) {
    ADD_FAILURE() << "not one expression: " << text;
    return sql::Expr::literal("");
  }
  const auto& item = s.projection[0].node;
  if (const auto* e = std::get_if<sql::SelectExpr::Expr>(&item)) return e->expr;
  if (const auto* c = std::get_if<sql::SelectExpr::Column>(&item)) return sql::Expr::column(c->name);
  ADD_FAILURE() << "not an expression: " << text;
  return sql::Expr::literal("");
}

// The predicate of `SELECT * FROM t WHERE <text>`.
inline sql::WherePred parse_where(const std::string& text) {
  sql::SelectStmt s = parse_select("SELECT * FROM t WHERE " + text);
  if (!s.where_clause) {
    ADD_FAILURE() << "no predicate: " << text;
    return sql::WherePred{sql::WherePred::And{}};
  }
  return *s.where_clause;
}

}  // namespace quelmar::exec::testing
