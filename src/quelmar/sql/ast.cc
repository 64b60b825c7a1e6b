/*
 * Gives the display text of comparison operators and aggregate functions, builds display names for
 * expressions and select items, and gives Cte deep-copying value semantics. Expr::alias recurses
 * through call arguments, and output_name falls back on it for unaliased calls.
 */
#include "quelmar/sql/ast.h"

namespace quelmar::sql {

std::string_view compare_op_symbol(CompareOp op) {
  // Indexed by the enum's underlying value, so entries must stay in CompareOp's declared order.
  static constexpr std::string_view kSymbols[] = {"=", "!=", "<", "<=", ">", ">="};
  return kSymbols[static_cast<size_t>(op)];
}

std::string_view aggregate_func_name(AggregateFunc f) {
  static constexpr std::string_view kNames[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  return kNames[static_cast<size_t>(f)];
}

bool Expr::Func::operator==(const Func& o) const { return name == o.name && args == o.args; }
bool WherePred::And::operator==(const And& o) const { return preds == o.preds; }
bool WherePred::Or::operator==(const Or& o) const { return preds == o.preds; }

std::string Expr::alias() const {
  if (const auto* c = std::get_if<Column>(&node)) return c->name;
  if (const auto* l = std::get_if<Literal>(&node)) return l->text;
  const auto& f = std::get<Func>(node);
  // A call "lower" with args column "name" and literal "x" yields "lower(name,x)".
  std::string out = f.name + "(";
  for (size_t i = 0; i < f.args.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += f.args[i].alias();
  }
  out.push_back(')');
  return out;
}

std::optional<std::string> SelectExpr::output_name() const {
  if (const auto* c = std::get_if<Column>(&node)) return c->alias ? *c->alias : c->name;
  if (const auto* e = std::get_if<Expr>(&node)) return e->alias ? *e->alias : e->expr.alias();
  return std::nullopt;
}

Cte::Cte() : select(std::make_unique<SelectStmt>()) {}
Cte::Cte(std::string n, SelectStmt s) : name(std::move(n)), select(std::make_unique<SelectStmt>(std::move(s))) {}
Cte::Cte(const Cte& o)
    : name(o.name), select(std::make_unique<SelectStmt>(o.select ? *o.select : SelectStmt{})) {}
Cte::Cte(Cte&&) noexcept = default;
Cte& Cte::operator=(const Cte& o) {
  // A temporary copy is moved in, so a throwing copy leaves *this unchanged.
  if (this != &o) *this = Cte(o);
  return *this;
}
Cte& Cte::operator=(Cte&&) noexcept = default;
Cte::~Cte() = default;

bool Cte::operator==(const Cte& o) const {
  if (name != o.name) return false;
  // Two null selects compare equal; one null and one set do not.
  if (!select || !o.select) return !select && !o.select;
  return *select == *o.select;
}

}  // namespace quelmar::sql
