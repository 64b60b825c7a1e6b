/*
 * Renders a parsed SelectStmt back into one line of SQL, clause by clause, through small helpers
 * for expressions, select items, WHERE predicates and the search clauses. format_select collects
 * each clause as a string and joins them with single spaces. Optional clauses appear only when
 * their fields are set, and FUSION K and OFFSET only when they differ from 60 and 0. pred_text and
 * member_text print predicates recursively and add parentheses where the flat text would regroup
 * or end the predicate early. Every literal and comparison value is printed quoted, and floats go
 * through number.
 */
#include "quelmar/sql/formatter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "quelmar/sql/token_cursor.h"
#include "quelmar/util/numbers.h"

namespace quelmar::sql {
namespace {

// Calls render on each element and puts sep only between elements. An empty vector gives an empty
// string, and one element gives that element alone.
template <typename T, typename F>
std::string join(const std::vector<T>& items, F&& render, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += render(items[i]);
  }
  return out;
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// A whole number within the integer literal range is written without a fraction; any other value in
// the shortest decimal form that reads back to the same float.
std::string number(float v) {
  // Compared as double: 4294967295.0f is 2^32, which the lexer would refuse as an integer.
  if (std::trunc(v) == v && std::fabs(static_cast<double>(v)) <= 4294967295.0) return util::format_f32_plain(v);
  // Fractional or out-of-range values reach here.
  std::string out = util::format_f32_plain(v);
  // A form without a point gets ".0" so that it reads back as a float, not as an integer literal.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string expr_text(const Expr& e) {
  if (const auto* c = std::get_if<Expr::Column>(&e.node)) return c->name;
  // Literals are always quoted, whatever their text.
  if (const auto* l = std::get_if<Expr::Literal>(&e.node)) return quote(l->text);
  const auto& f = std::get<Expr::Func>(e.node);
  return f.name + "(" + join(f.args, expr_text) + ")";
}

std::string alias_text(const std::optional<std::string>& alias) { return alias ? " AS " + *alias : ""; }

std::string item_text(const SelectExpr& item) {
  if (std::holds_alternative<SelectExpr::Star>(item.node)) return "*";
  if (const auto* c = std::get_if<SelectExpr::Column>(&item.node)) return c->name + alias_text(c->alias);
  if (const auto* a = std::get_if<SelectExpr::Aggregate>(&item.node))
    return std::string(aggregate_func_name(a->func)) + "(" + (a->arg ? expr_text(*a->arg) : "*") + ")" +
           alias_text(a->alias);
  const auto& e = std::get<SelectExpr::Expr>(item.node);
  return expr_text(e.expr) + alias_text(e.alias);
}

// Words after AND that end a predicate; a member starting with one is put in parentheses.
constexpr std::array<std::string_view, 19> kWordsEndingAnd = {
    "join",   "hyde",   "crag",   "group",  "order",  "limit",  "graph",   "boost",     "decay",      "having",
    "offset", "sparse", "vector", "fusion", "stream", "facets", "explain", "highlight", "distributed"};

std::string pred_text(const WherePred& p);

// The requires check picks, at compile time, the predicate kinds that have a column member. Kinds
// without one give nullptr.
const std::string* leading_column(const WherePred& p) {
  return std::visit(
      [](const auto& v) -> const std::string* {
        if constexpr (requires { v.column; }) return &v.column;
        return nullptr;
      },
      p.node);
}

std::string member_text(const WherePred& p, bool inside_and) {
  const bool is_or = std::holds_alternative<WherePred::Or>(p.node);
  const bool is_and = std::holds_alternative<WherePred::And>(p.node);
  const std::string* column = leading_column(p);
  // This applies only inside AND. A Compare on a column named limit would print as "limit = '5'"
  // after AND and read as a LIMIT clause, so it is wrapped. The match is exact and lowercase.
  const bool clause_word =
      inside_and && column &&
      std::find(kWordsEndingAnd.begin(), kWordsEndingAnd.end(), *column) != kWordsEndingAnd.end();
  // Parentheses keep nested groups as they were parsed.
  if (is_or || (is_and && inside_and) || clause_word) return "(" + pred_text(p) + ")";
  return pred_text(p);
}

std::string pred_text(const WherePred& p) {
  if (const auto* c = std::get_if<WherePred::Compare>(&p.node))
    return c->column + " " + std::string(compare_op_symbol(c->op)) + " " + quote(c->value);
  if (const auto* f = std::get_if<WherePred::FuncCompare>(&p.node))
    return expr_text(f->expr) + " " + std::string(compare_op_symbol(f->op)) + " " + quote(f->value);
  if (const auto* in = std::get_if<WherePred::In>(&p.node)) return in->column + " IN (" + join(in->values, quote) + ")";
  if (const auto* b = std::get_if<WherePred::Between>(&p.node))
    return b->column + (b->negated ? " NOT" : "") + " BETWEEN " + quote(b->low) + " AND " + quote(b->high);
  if (const auto* l = std::get_if<WherePred::Like>(&p.node))
    return l->column + (l->negated ? " NOT" : "") + " LIKE " + quote(l->pattern);
  if (const auto* a = std::get_if<WherePred::And>(&p.node))
    return join(a->preds, [](const WherePred& m) { return member_text(m, true); }, " AND ");
  const auto& o = std::get<WherePred::Or>(p.node);
  return join(o.preds, [](const WherePred& m) { return member_text(m, false); }, " OR ");
}

std::string sparse_text(const SelectStmt& s) {
  std::string out = "SPARSE SEARCH ";
  if (s.sparse_column) out += *s.sparse_column + " ";
  // With no method set, bm25 is written and uppercased, for example BM25('x', k1=1.2).
  out += upper_ascii(s.sparse_method.value_or("bm25")) + "(";
  std::vector<std::string> args;
  if (s.sparse_query) args.push_back(quote(*s.sparse_query));
  // k1 and b appear only when set, after the query, in that order.
  if (s.sparse_k1) args.push_back("k1=" + number(*s.sparse_k1));
  if (s.sparse_b) args.push_back("b=" + number(*s.sparse_b));
  return out + join(args, [](const std::string& x) { return x; }) + ")";
}

std::string vector_text(const SelectStmt& s) {
  // The column is always printed as embedding, and a literal vector takes precedence over text.
  if (s.vector_literal) return "VECTOR SEARCH embedding ANN([" + join(*s.vector_literal, number) + "])";
  if (s.vector_text) return "VECTOR SEARCH embedding ANN(" + quote(*s.vector_text) + ")";
  // With neither a literal nor text, only the bare clause words are printed.
  return "VECTOR SEARCH";
}

}  // namespace

std::string format_select(const SelectStmt& s) {
  std::vector<std::string> parts;
  if (!s.ctes.empty()) {
    parts.push_back("WITH " + join(s.ctes, [](const Cte& c) {
                      // A CTE without a select prints as name AS ().
                      return c.name + " AS (" + (c.select ? format_select(*c.select) : std::string()) + ")";
                    }));
  }
  parts.push_back(std::string("SELECT") + (s.distinct ? " DISTINCT" : ""));
  // An empty projection leaves nothing between SELECT and FROM.
  if (!s.projection.empty()) parts.push_back(join(s.projection, item_text));
  parts.push_back("FROM " + s.table);
  if (s.join) {
    // Both ON columns are qualified with their table names, the FROM table on the left.
    parts.push_back("JOIN " + s.join->table + " ON " + s.table + "." + s.join->left_column + " = " + s.join->table +
                    "." + s.join->right_column);
  }
  if (s.where_clause) parts.push_back("WHERE " + pred_text(*s.where_clause));
  if (!s.group_by.empty()) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.group_by.size(); ++i) {
      // group_by_exprs may be shorter than group_by or hold null entries, and then the plain name
      // is used.
      const bool has_expr = i < s.group_by_exprs.size() && s.group_by_exprs[i];
      keys.push_back(has_expr ? expr_text(*s.group_by_exprs[i]) : s.group_by[i]);
    }
    parts.push_back("GROUP BY " + join(keys, [](const std::string& k) { return k; }));
  }
  if (s.having) parts.push_back("HAVING " + pred_text(*s.having));
  if (s.sparse_method || s.sparse_query) parts.push_back(sparse_text(s));
  if (s.vector_search || s.vector_literal || s.vector_text) parts.push_back(vector_text(s));
  if (s.order_by) {
    // The direction is always printed, ASC included.
    parts.push_back("ORDER BY " + (s.order_by->key ? expr_text(*s.order_by->key) : s.order_by->column) +
                    (s.order_by->descending ? " DESC" : " ASC"));
  }
  if (!s.facets.empty()) parts.push_back("FACETS (" + join(s.facets, [](const std::string& f) { return f; }) + ")");
  // One BOOST clause per entry, in stored order.
  for (const auto& [field, factor] : s.boosts) parts.push_back("BOOST(" + field + ", " + number(factor) + ")");
  if (s.decay) parts.push_back("DECAY(" + s.decay->field + ", half_life=" + number(s.decay->half_life) + ")");
  if (s.highlight) {
    parts.push_back(s.highlight_len ? "HIGHLIGHT(" + std::to_string(*s.highlight_len) + ")" : std::string("HIGHLIGHT"));
  }
  if (s.graph_expand) parts.push_back("GRAPH EXPAND " + std::to_string(s.expand_depth));
  // 60 counts as the default and is left out.
  if (s.fusion_k != 60) parts.push_back("FUSION K = " + std::to_string(s.fusion_k));
  if (s.hyde) parts.push_back("HYDE");
  if (s.crag) parts.push_back("CRAG");
  if (s.distributed) parts.push_back("DISTRIBUTED");
  if (s.stream) parts.push_back("STREAM");
  if (s.explain) parts.push_back("EXPLAIN");
  if (s.limit) parts.push_back("LIMIT " + std::to_string(*s.limit));
  if (s.offset != 0) parts.push_back("OFFSET " + std::to_string(s.offset));
  return join(parts, [](const std::string& x) { return x; }, " ");
}

}  // namespace quelmar::sql
