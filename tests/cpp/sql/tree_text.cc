/*
 * Renders parsed SQL statements as compact one-line text so parser tests can compare a tree
 * against an expected string. Every node kind is dispatched with std::visit over an Overloaded set
 * of lambdas. expr_text and pred_text recurse into nested expressions and predicates, and
 * select_text gathers "key=value" fields that stmt_text wraps per statement kind. Select fields
 * appear only when set, or when they differ from the values the code tests against: offset 0,
 * expand depth 1 and fusion_k 60. without_position is separate: it trims parser error messages.
 */
#include "tree_text.h"

#include "quelmar/util/numbers.h"

namespace quelmar::sql::testing {
namespace {

// Renders each item with render and puts sep only between items, so {a, b, c} gives "a, b, c" and
// an empty vector gives an empty string.
template <typename T, typename F>
std::string join(const std::vector<T>& items, F render, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += render(items[i]);
  }
  return out;
}

// Adds single quotes around the value as is, so literals and predicate values read like SQL
// strings.
std::string quote(const std::string& s) { return "'" + s + "'"; }
std::string num(float f) { return util::format_f32_plain(f); }

// Merges several lambdas into one callable that exposes every operator(), so std::visit picks the
// lambda whose parameter matches the active variant alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas without naming
// them.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Empty when there is no alias, so only aliased items carry " AS name".
std::string alias_suffix(const std::optional<std::string>& alias) { return alias ? " AS " + *alias : ""; }

// A column x with alias y prints "x AS y". An aggregate without an argument prints its function
// name followed by "()".
std::string item_text(const SelectExpr& item) {
  return std::visit(Overloaded{
                        [](const SelectExpr::Star&) { return std::string("*"); },
                        [](const SelectExpr::Column& c) { return c.name + alias_suffix(c.alias); },
                        [](const SelectExpr::Aggregate& a) {
                          return std::string(aggregate_func_name(a.func)) + "(" +
                                 (a.arg ? expr_text(*a.arg) : std::string()) + ")" + alias_suffix(a.alias);
                        },
                        [](const SelectExpr::Expr& e) { return expr_text(e.expr) + alias_suffix(e.alias); },
                    },
                    item.node);
}

// Joins sibling predicates with ", " and calls back into pred_text, so And and Or nodes nest to
// any depth.
std::string preds_text(const std::vector<WherePred>& preds) { return join(preds, pred_text); }

}  // namespace

// Columns print bare, literals print quoted, and functions recurse into their arguments, so a
// function lower over column name prints "lower(name)".
std::string expr_text(const Expr& e) {
  return std::visit(Overloaded{
                        [](const Expr::Column& c) { return c.name; },
                        [](const Expr::Literal& l) { return quote(l.text); },
                        [](const Expr::Func& f) { return f.name + "(" + join(f.args, expr_text) + ")"; },
                    },
                    e.node);
}

// A negated Between on year from 1 to 2 prints "year NOT BETWEEN '1' AND '2'". And and Or print in
// prefix form, "AND(p1, p2)", so grouping shows without any precedence rules.
std::string pred_text(const WherePred& p) {
  return std::visit(
      Overloaded{
          [](const WherePred::Compare& c) {
            return c.column + " " + std::string(compare_op_symbol(c.op)) + " " + quote(c.value);
          },
          [](const WherePred::FuncCompare& c) {
            return expr_text(c.expr) + " " + std::string(compare_op_symbol(c.op)) + " " + quote(c.value);
          },
          [](const WherePred::In& in) { return in.column + " IN [" + join(in.values, quote) + "]"; },
          [](const WherePred::Between& b) {
            return b.column + (b.negated ? " NOT" : "") + " BETWEEN " + quote(b.low) + " AND " + quote(b.high);
          },
          [](const WherePred::Like& l) { return l.column + (l.negated ? " NOT" : "") + " LIKE " + quote(l.pattern); },
          [](const WherePred::And& a) { return "AND(" + preds_text(a.preds) + ")"; },
          [](const WherePred::Or& o) { return "OR(" + preds_text(o.preds) + ")"; },
      },
      p.node);
}

std::string select_text(const SelectStmt& s) {
  std::vector<std::string> f;
  // Each CTE prints its name and then its own select in braces, by recursion, for example
  // "ctes=[t: {from=x; items=[*]}]".
  if (!s.ctes.empty())
    f.push_back("ctes=[" + join(s.ctes, [](const Cte& c) { return c.name + ": " + select_text(*c.select); }) + "]");
  // from and items always print, even when they are empty. The fields after them print only when
  // set.
  f.push_back("from=" + s.table);
  f.push_back("items=[" + join(s.projection, item_text) + "]");
  if (s.distinct) f.push_back("distinct");
  if (s.join) f.push_back("join=" + s.join->table + " ON " + s.join->left_column + " = " + s.join->right_column);
  if (s.where_clause) f.push_back("where=" + pred_text(*s.where_clause));
  // group_by and group_by_exprs are read as parallel lists. Name i gets "=expr" when expression i
  // exists, so {a, b} with {null, lower(b)} prints "group_by=[a, b=lower(b)]". When the lengths
  // differ, "<unparallel>" is added, and any expressions past the end of the names are not
  // printed.
  if (!s.group_by.empty() || !s.group_by_exprs.empty()) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.group_by.size(); ++i) {
      std::string k = s.group_by[i];
      if (i < s.group_by_exprs.size() && s.group_by_exprs[i]) k += "=" + expr_text(*s.group_by_exprs[i]);
      keys.push_back(k);
    }
    if (s.group_by_exprs.size() != s.group_by.size()) keys.push_back("<unparallel>");
    f.push_back("group_by=[" + join(keys, [](const std::string& k) { return k; }) + "]");
  }
  if (s.having) f.push_back("having=" + pred_text(*s.having));
  // The direction always prints, and the key expression follows when one is present.
  if (s.order_by) {
    f.push_back("order=" + s.order_by->column + (s.order_by->descending ? " DESC" : " ASC") +
                (s.order_by->key ? " key=" + expr_text(*s.order_by->key) : ""));
  }
  if (!s.facets.empty()) f.push_back("facets=[" + join(s.facets, [](const std::string& x) { return x; }) + "]");
  // Pairs print in the container's iteration order. The separator is added only once b is no
  // longer empty.
  if (!s.boosts.empty()) {
    std::string b;
    for (const auto& [field, factor] : s.boosts) b += (b.empty() ? "" : ", ") + field + ": " + num(factor);
    f.push_back("boosts={" + b + "}");
  }
  if (s.decay) f.push_back("decay=(" + s.decay->field + ", " + num(s.decay->half_life) + ")");
  if (s.sparse_method || s.sparse_query || s.sparse_k1 || s.sparse_b) {
    std::string sp = "sparse=" + (s.sparse_column ? *s.sparse_column + ":" : std::string()) +
                     s.sparse_method.value_or("<none>");
    if (s.sparse_query) sp += " " + quote(*s.sparse_query);
    if (s.sparse_k1) sp += " k1=" + num(*s.sparse_k1);
    if (s.sparse_b) sp += " b=" + num(*s.sparse_b);
    f.push_back(sp);
  }
  // "vector(off)" marks a vector literal or text that is present while vector_search is false.
  if (s.vector_search || s.vector_literal || s.vector_text) {
    std::string v = s.vector_search ? "vector" : "vector(off)";
    if (s.vector_literal) v += " [" + join(*s.vector_literal, num) + "]";
    if (s.vector_text) v += " " + quote(*s.vector_text);
    f.push_back(v);
  }
  // Prints "highlight(off)=N" when a length is set without the flag.
  if (s.highlight || s.highlight_len)
    f.push_back(std::string(s.highlight ? "highlight" : "highlight(off)") +
                (s.highlight_len ? "=" + std::to_string(*s.highlight_len) : ""));
  if (s.limit) f.push_back("limit=" + std::to_string(*s.limit));
  if (s.offset != 0) f.push_back("offset=" + std::to_string(s.offset));
  // Prints when the flag is set or the depth is not 1, so depth 3 without the flag gives
  // "expand(off)=3".
  if (s.graph_expand || s.expand_depth != 1)
    f.push_back(std::string(s.graph_expand ? "expand" : "expand(off)") + "=" + std::to_string(s.expand_depth));
  if (s.fusion_k != 60) f.push_back("fusion_k=" + std::to_string(s.fusion_k));
  if (s.hyde) f.push_back("hyde");
  if (s.crag) f.push_back("crag");
  if (s.distributed) f.push_back("distributed");
  if (s.stream) f.push_back("stream");
  if (s.explain) f.push_back("explain");
  // Fields are joined with "; " inside braces, in the fixed order they were pushed.
  return "{" + join(f, [](const std::string& x) { return x; }, "; ") + "}";
}

// Each statement kind has its own one-line form. In UPDATE and UPSERT, a missing value prints as
// bare NULL while a present value is quoted, so a null and the string 'NULL' stay distinct. UPSERT
// rows are concatenated with no separator.
std::string stmt_text(const Stmt& stmt) {
  return std::visit(
      Overloaded{
          [](const CreateTable& s) {
            return "CREATE TABLE " + (s.namespace_name ? *s.namespace_name + "." : std::string()) + s.table + " (" +
                   join(s.columns, [](const auto& c) { return c.first + " " + c.second; }) + ") USING " + s.using_;
          },
          [](const CreateIndex& s) {
            return "CREATE INDEX " + s.name + " ON " + s.table + " (" + s.column + ") USING " + s.using_;
          },
          [](const CreateMaterializedView& s) { return "CREATE MV " + s.name + " AS " + select_text(s.select); },
          [](const RefreshMaterializedView& s) { return "REFRESH MV " + s.name; },
          [](const DropMaterializedView& s) { return "DROP MV " + s.name; },
          [](const AlterSegmentWorkers& s) { return "ALTER " + s.table + " SEGMENT_WORKERS " + std::to_string(s.count); },
          [](const AlterColumnType& s) {
            return "ALTER " + s.table + " COLUMN " + s.column + " TYPE " + s.type_text + (s.rewrite ? " REWRITE" : "");
          },
          [](const AlterAddColumn& s) { return "ALTER " + s.table + " ADD " + s.column + " " + s.type_text; },
          [](const CompactTable& s) { return "COMPACT " + s.table + (s.full ? " FULL" : ""); },
          [](const DropTable& s) { return "DROP TABLE " + std::string(s.if_exists ? "IF EXISTS " : "") + s.table; },
          [](const Delete& s) { return "DELETE " + s.table + (s.where_clause ? " WHERE " + pred_text(*s.where_clause) : ""); },
          [](const Update& s) {
            return "UPDATE " + s.table + " SET " +
                   join(s.assignments,
                        [](const auto& a) { return a.first + "=" + (a.second ? "'" + *a.second + "'" : "NULL"); }) +
                   (s.where_clause ? " WHERE " + pred_text(*s.where_clause) : "");
          },
          [](const Upsert& s) {
            std::string rows;
            for (const auto& row : s.rows) {
              rows += "(" + join(row, [](const auto& v) { return v ? "'" + *v + "'" : std::string("NULL"); }) + ")";
            }
            return "UPSERT " + s.table + " (" + join(s.columns, [](const std::string& c) { return c; }) + ") " + rows +
                   " KEY " + s.key;
          },
          [](const ShowTables&) { return std::string("SHOW TABLES"); },
          [](const ShowMaterializedViews&) { return std::string("SHOW MVS"); },
          [](const ShowIndexes& s) { return "SHOW INDEXES " + s.table; },
          [](const ShowCreateTable& s) { return "SHOW CREATE " + s.table; },
          [](const Describe& s) { return "DESCRIBE " + s.table; },
          [](const Select& s) { return "SELECT " + select_text(s.select); },
      },
      stmt);
}

// Cuts from the last " (at position " only when the message ends in ')', so "bad token (at
// position 4, near x)" becomes "bad token". Other messages come back unchanged. An empty message
// never reaches back(), because rfind finds nothing first.
std::string without_position(const std::string& message) {
  const size_t at = message.rfind(" (at position ");
  return at == std::string::npos || message.back() != ')' ? message : message.substr(0, at);
}

// Statements are joined with " | ".
std::string stmts_text(const std::vector<Stmt>& stmts) { return join(stmts, stmt_text, " | "); }

}  // namespace quelmar::sql::testing
