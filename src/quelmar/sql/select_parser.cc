// The grammar of one SELECT: select list, FROM with an optional JOIN, then clauses in any order.
#include <algorithm>
#include <array>

#include "quelmar/sql/functions.h"
#include "quelmar/sql/parser_internal.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::sql {
namespace {

using util::err;
using util::Result;
using util::Status;

// Words that end a predicate when they follow an AND: the AND then belongs to the clause loop.
constexpr std::array<std::string_view, 19> kClauseWordsAfterAnd = {
    "JOIN",   "HYDE",   "CRAG",   "GROUP",  "ORDER",   "LIMIT",  "GRAPH",   "BOOST",     "DECAY",      "HAVING",
    "OFFSET", "SPARSE", "VECTOR", "FUSION", "STREAM",  "FACETS", "EXPLAIN", "HIGHLIGHT", "DISTRIBUTED"};

// These are the only tokens that stop the clause loop in parse_select_at. None of them is
// consumed, so the caller of a subquery or of a statement list still sees the closing ")" or ";"
// itself.
bool ends_statement(const TokenCursor& cur) {
  return cur.at(TokenKind::RParen) || cur.at(TokenKind::Semicolon) || cur.at(TokenKind::Eof);
}

// An Integer or Float token as a 32-bit float (sign included), consumed; none (nothing consumed) otherwise.
std::optional<float> take_number(TokenCursor& cur) {
  const Token& t = cur.peek();
  std::optional<float> v;
  // An Integer token holds its magnitude in `integer` and its sign in `negative`, so the sign is
  // applied here: integer 3 with negative set gives -3.0f. A Float token's `number` is used as it
  // stands.
  if (t.is(TokenKind::Integer)) v = t.negative ? -static_cast<float>(t.integer) : static_cast<float>(t.integer);
  else if (t.is(TokenKind::Float)) v = t.number;
  // The cursor moves only when a number was found, so on failure the caller still stands on the
  // offending token.
  if (v) cur.advance();
  return v;
}

// The words that begin a clause after FROM; an optional name in front of a clause is never one of them.
constexpr std::array<std::string_view, 20> kClauseWords = {
    "WHERE",  "HAVING", "GROUP",  "ORDER", "LIMIT", "OFFSET",      "FACETS", "BOOST",   "DECAY", "HIGHLIGHT",
    "SPARSE", "VECTOR", "GRAPH",  "FUSION", "HYDE", "CRAG", "DISTRIBUTED", "STREAM", "EXPLAIN", "JOIN"};

// The match is on the token text exactly as kClauseWords spells it, and only Ident tokens qualify.
bool is_clause_word(const Token& t) {
  return t.is(TokenKind::Ident) && std::find(kClauseWords.begin(), kClauseWords.end(), t.text) != kClauseWords.end();
}

// ---- Expressions ----

Result<Expr> parse_expr(TokenCursor& cur);

// Leaves one nesting level when the scope ends.
struct NestingScope {
  // The cursor must outlive the scope, since the destructor uses it.
  TokenCursor& cur;
  // The destructor runs on every exit path, including the early error returns hidden in the QM_
  // macros, so each successful enter_nested is matched by exactly one leave.
  ~NestingScope() { cur.leave_nested(); }
};

// A call at `name (`: arguments up to ")", checked against the function table.
Result<Expr> parse_call(TokenCursor& cur) {
  // This must succeed before the scope is built, so that leave_nested only ever undoes a nesting
  // level that was actually entered. Calls can nest without bound because arguments go back
  // through parse_expr.
  QM_RETURN_IF_ERROR(cur.enter_nested());
  NestingScope scope{cur};
  // The name is copied before advancing, because the token reference would then point at a later
  // token.
  std::string name = lower_ascii(cur.peek().text);
  // This skips both the name and the "(", which callers guarantee by checking at_call first.
  cur.advance(2);
  std::vector<Expr> args;
  // An immediate ")" gives a call with zero arguments, as in "now()".
  if (!cur.accept(TokenKind::RParen)) {
    while (true) {
      QM_ASSIGN_OR_RETURN(Expr arg, parse_expr(cur));
      args.push_back(std::move(arg));
      if (cur.accept(TokenKind::Comma)) continue;
      if (cur.accept(TokenKind::RParen)) break;
      // Anything else after an argument is an error, for example "f(a b)".
      return err("expected , or ) in function arguments");
    }
  }
  // The arity check runs only after all arguments are parsed. A returned message aborts the parse,
  // while an empty optional means the call is accepted.
  if (auto problem = check_function_call(name, args.size())) return err(std::move(*problem));
  return Expr::func(std::move(name), std::move(args));
}

// This is one token of lookahead that consumes nothing: a word followed by "(" is a call, and any
// other word is a name.
bool at_call(const TokenCursor& cur) { return cur.at(TokenKind::Ident) && cur.at(TokenKind::LParen, 1); }

Result<Expr> parse_expr(TokenCursor& cur) {
  const Token& t = cur.peek();
  switch (t.kind) {
    case TokenKind::Ident: {
      // A word not followed by "(" is a column reference, lower-cased.
      if (at_call(cur)) return parse_call(cur);
      Expr e = Expr::column(lower_ascii(t.text));
      cur.advance();
      return e;
    }
    case TokenKind::Integer: {
      // An Integer literal keeps the token's text verbatim.
      Expr e = Expr::literal(t.text);
      cur.advance();
      return e;
    }
    case TokenKind::Float: {
      // A Float literal is rebuilt from the parsed 32-bit value, so two spellings of the same
      // float give the same literal text.
      Expr e = Expr::literal(util::format_f32_plain(t.number));
      cur.advance();
      return e;
    }
    case TokenKind::String: {
      Expr e = Expr::literal(t.text);
      cur.advance();
      return e;
    }
    default:
      // Punctuation and other token kinds are rejected without consuming anything.
      return err("expected expression");
  }
}

// A GROUP BY / ORDER BY key at a word: (name, call when the key is a function call).
Result<std::pair<std::string, std::optional<Expr>>> parse_key(TokenCursor& cur) {
  // A call key is named by its alias, so group_by and group_by_exprs, or the column and expression
  // of an ORDER BY, stay paired index by index.
  if (at_call(cur)) {
    QM_ASSIGN_OR_RETURN(Expr call, parse_call(cur));
    std::string name = call.alias();
    return std::pair<std::string, std::optional<Expr>>{std::move(name), std::move(call)};
  }
  // The caller has already checked that this is an Ident, so a plain word is always taken as the
  // key.
  std::string name = lower_ascii(cur.peek().text);
  cur.advance();
  return std::pair<std::string, std::optional<Expr>>{std::move(name), std::nullopt};
}

// ---- Predicates ----

Result<WherePred> parse_or(TokenCursor& cur);

Result<WherePred> parse_primary(TokenCursor& cur) {
  // A parenthesised group parses a full OR inside. "(a = 1 OR b = 2) AND c = 3" gives an And of an
  // Or and a Compare.
  if (cur.accept(TokenKind::LParen)) {
    QM_RETURN_IF_ERROR(cur.enter_nested());
    NestingScope scope{cur};
    QM_ASSIGN_OR_RETURN(WherePred inner, parse_or(cur));
    if (!cur.accept(TokenKind::RParen)) return err("expected ) after grouped predicate");
    return inner;
  }
  if (!cur.at(TokenKind::Ident)) return err("predicate requires column name");
  if (at_call(cur)) {
    QM_ASSIGN_OR_RETURN(Expr call, parse_call(cur));
    if (!cur.peek().is_comparison()) return err("function predicate requires a comparison operator");
    // The operator is the token kind's offset from Eq. This relies on the comparison kinds being
    // contiguous and in CompareOp order: Eq gives 0, the first CompareOp. is_comparison guarantees
    // the kind is in that range.
    const auto op = static_cast<CompareOp>(static_cast<int>(cur.peek().kind) - static_cast<int>(TokenKind::Eq));
    cur.advance();
    // The right side is a literal only. Words are lower-cased, while integers and strings are kept
    // as written.
    QM_ASSIGN_OR_RETURN(std::string value, cur.parse_literal());
    return WherePred{WherePred::FuncCompare{std::move(call), op, std::move(value)}};
  }
  std::string column = lower_ascii(cur.peek().text);
  cur.advance();
  if (cur.accept_word("IN")) {
    if (!cur.accept(TokenKind::LParen)) return err("IN requires (");
    // "x IN ()" is rejected, but "x IN (1, 2,)" gives the values ["1", "2"].
    if (cur.at(TokenKind::RParen)) return err("IN requires at least one value");
    WherePred::In in{std::move(column), {}};
    while (true) {
      QM_ASSIGN_OR_RETURN(std::string value, cur.parse_literal());
      in.values.push_back(std::move(value));
      if (cur.accept(TokenKind::Comma)) {
        if (cur.accept(TokenKind::RParen)) break;  // a trailing comma is allowed
        continue;
      }
      if (cur.accept(TokenKind::RParen)) break;
      return err("expected , or ) in IN list");
    }
    return WherePred{std::move(in)};
  }
  bool negated = false;
  // NOT counts as negation only with LIKE or BETWEEN after it. Otherwise it stays unconsumed and
  // falls through to the comparison check, so "a NOT = 1" ends in "predicate requires comparison
  // operator".
  if (cur.at_word("NOT") && (cur.at_word("LIKE", 1) || cur.at_word("BETWEEN", 1))) {
    negated = true;
    cur.advance();
  }
  // The AND between the bounds is consumed here by expect_ident. That way parse_and never mistakes
  // it for a conjunction: "a BETWEEN 1 AND 5 AND b = 2" gives And[Between, Compare].
  if (cur.accept_word("BETWEEN")) {
    QM_ASSIGN_OR_RETURN(std::string low, cur.parse_literal());
    QM_RETURN_IF_ERROR(cur.expect_ident("AND"));
    QM_ASSIGN_OR_RETURN(std::string high, cur.parse_literal());
    return WherePred{WherePred::Between{std::move(column), std::move(low), std::move(high), negated}};
  }
  if (cur.accept_word("LIKE")) {
    QM_ASSIGN_OR_RETURN(std::string pattern, cur.parse_literal());
    return WherePred{WherePred::Like{std::move(column), std::move(pattern), negated}};
  }
  if (cur.peek().is_comparison()) {
    const auto op = static_cast<CompareOp>(static_cast<int>(cur.peek().kind) - static_cast<int>(TokenKind::Eq));
    cur.advance();
    QM_ASSIGN_OR_RETURN(std::string value, cur.parse_literal());
    return WherePred{WherePred::Compare{std::move(column), op, std::move(value)}};
  }
  return err("predicate requires comparison operator");
}

// AND binds tighter than OR because parse_or builds each operand through this function.
Result<WherePred> parse_and(TokenCursor& cur) {
  QM_ASSIGN_OR_RETURN(WherePred first, parse_primary(cur));
  std::vector<WherePred> preds;
  // An AND followed by a clause word is left unconsumed, and parse_clause skips it later. In
  // "WHERE a = 1 AND LIMIT 5" the predicate ends after "a = 1".
  while (cur.at_word("AND")) {
    const Token& next = cur.peek(1);
    if (next.is(TokenKind::Ident) &&
        std::find(kClauseWordsAfterAnd.begin(), kClauseWordsAfterAnd.end(), next.text) != kClauseWordsAfterAnd.end())
      break;
    cur.advance();
    // The first predicate moves into the list only once a second one exists, so a lone predicate
    // comes back unwrapped and never as an And of one.
    if (preds.empty()) preds.push_back(std::move(first));
    QM_ASSIGN_OR_RETURN(WherePred more, parse_primary(cur));
    preds.push_back(std::move(more));
  }
  if (preds.empty()) return first;
  return WherePred{WherePred::And{std::move(preds)}};
}

// Operands are collected flat rather than nested in pairs: "a OR b OR c" gives Or[a, b, c].
Result<WherePred> parse_or(TokenCursor& cur) {
  QM_ASSIGN_OR_RETURN(WherePred first, parse_and(cur));
  std::vector<WherePred> preds;
  while (cur.accept_word("OR")) {
    if (preds.empty()) preds.push_back(std::move(first));
    QM_ASSIGN_OR_RETURN(WherePred more, parse_and(cur));
    preds.push_back(std::move(more));
  }
  if (preds.empty()) return first;
  return WherePred{WherePred::Or{std::move(preds)}};
}

// ---- Select list ----

std::optional<AggregateFunc> aggregate_word(std::string_view w) {
  // The match is on the exact upper-case text; any other word is not an aggregate.
  if (w == "COUNT") return AggregateFunc::Count;
  if (w == "SUM") return AggregateFunc::Sum;
  if (w == "AVG") return AggregateFunc::Avg;
  if (w == "MIN") return AggregateFunc::Min;
  if (w == "MAX") return AggregateFunc::Max;
  return std::nullopt;
}

Result<SelectExpr::Aggregate> parse_aggregate(TokenCursor& cur, AggregateFunc func) {
  // This steps over the aggregate word itself.
  cur.advance();
  SelectExpr::Aggregate agg{func, std::nullopt, std::nullopt};
  const bool is_count = func == AggregateFunc::Count;
  // Only COUNT may stand without parentheses, and it then has no argument.
  if (!cur.accept(TokenKind::LParen)) {
    if (!is_count) return err("aggregate requires a column argument");
    return agg;
  }
  // "COUNT(*)" also leaves arg empty, the same as "COUNT" and "COUNT()".
  if (cur.accept(TokenKind::Star)) {
    if (!is_count) return err("aggregate * only supported for COUNT");
  } else if (cur.at(TokenKind::RParen)) {
    if (!is_count) return err("aggregate requires column argument");
  } else {
    QM_ASSIGN_OR_RETURN(agg.arg, parse_expr(cur));
  }
  if (!cur.accept(TokenKind::RParen)) return err("expected ) after aggregate");
  return agg;
}

// `AS name` or a bare word other than FROM.
Result<std::optional<std::string>> parse_alias(TokenCursor& cur) {
  // After AS a name is mandatory. Without AS, any word other than FROM is taken as the alias, so
  // "SELECT a FROM t" does not swallow FROM.
  if (cur.accept_word("AS")) {
    if (!cur.at(TokenKind::Ident) || cur.at_word("FROM")) return err("AS requires an alias name");
  } else if (!cur.at(TokenKind::Ident) || cur.at_word("FROM")) {
    return std::optional<std::string>{};
  }
  std::string alias = lower_ascii(cur.peek().text);
  cur.advance();
  return std::optional<std::string>{std::move(alias)};
}

Result<SelectExpr> parse_select_item(TokenCursor& cur) {
  if (cur.accept(TokenKind::Star)) return SelectExpr{SelectExpr::Star{}};
  if (!cur.at(TokenKind::Ident)) return err("expected select expression");
  SelectExpr item;
  // Aggregates are tested before calls, so "COUNT(x)" becomes an Aggregate even though at_call
  // would also match it.
  if (auto func = aggregate_word(cur.peek().text)) {
    QM_ASSIGN_OR_RETURN(SelectExpr::Aggregate agg, parse_aggregate(cur, *func));
    QM_ASSIGN_OR_RETURN(agg.alias, parse_alias(cur));
    item.node = std::move(agg);
  } else if (at_call(cur)) {
    QM_ASSIGN_OR_RETURN(Expr call, parse_call(cur));
    QM_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(cur));
    item.node = SelectExpr::Expr{std::move(call), std::move(alias)};
  } else {
    // The source position is recorded only for plain columns, for later error messages.
    const SourcePos pos = cur.peek().pos;
    std::string name = lower_ascii(cur.peek().text);
    cur.advance();
    QM_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(cur));
    item.node = SelectExpr::Column{std::move(name), std::move(alias), pos};
  }
  return item;
}

// ---- FROM ... JOIN ----

// One side of the ON equality: (table as written, column); the table may carry its namespace.
Result<std::pair<std::string, std::string>> parse_join_side(TokenCursor& cur) {
  if (!cur.at(TokenKind::Ident)) return err("expected table.column in JOIN ON");
  std::vector<std::string> words{lower_ascii(cur.peek().text)};
  cur.advance();
  // At least one dot is required, so a bare "id" is rejected.
  if (!cur.at(TokenKind::Dot)) return err("expected . after table name in JOIN ON");
  while (cur.accept(TokenKind::Dot)) {
    if (!cur.at(TokenKind::Ident)) return err("expected column after table. in JOIN ON");
    words.push_back(lower_ascii(cur.peek().text));
    cur.advance();
  }
  // "ns.t.c" gives table "ns.t" and column "c", and "t.c" gives table "t". Four or more words are
  // an error.
  if (words.size() > 3) return syntax_error(cur.peek(), "expected namespace.table.column in JOIN ON");
  std::string column = std::move(words.back());
  words.pop_back();
  std::string table = words.size() == 2 ? words[0] + "." + words[1] : words[0];
  return std::pair<std::string, std::string>{std::move(table), std::move(column)};
}

// Whether `written` names the table `full` ("ns.t" may be written t).
bool names_table(const std::string& written, const std::string& full) {
  // With full "ns.orders", both "ns.orders" and "orders" match. With full "orders", "ns.orders"
  // does not match.
  if (written == full) return true;
  const size_t dot = full.find('.');
  return dot != std::string::npos && written == full.substr(dot + 1);
}

// The order of the two sides is fixed: the left must name the FROM table and the right the joined
// table, so "b.id = a.id" after "a JOIN b" is rejected.
Result<JoinClause> parse_join(TokenCursor& cur, const std::string& from_table) {
  if (!cur.at(TokenKind::Ident)) return err("table name after JOIN");
  JoinClause join;
  QM_ASSIGN_OR_RETURN(QualifiedName joined, cur.parse_qualified_table());
  join.table = joined.full();
  QM_RETURN_IF_ERROR(cur.expect_ident("ON"));
  QM_ASSIGN_OR_RETURN(auto left, parse_join_side(cur));
  if (!cur.accept(TokenKind::Eq)) return err("JOIN ON requires =");
  QM_ASSIGN_OR_RETURN(auto right, parse_join_side(cur));
  if (!names_table(left.first, from_table))
    return err("JOIN ON left side must use " + from_table + ", got " + left.first);
  if (!names_table(right.first, join.table))
    return err("JOIN ON right side must use " + join.table + ", got " + right.first);
  join.left_column = std::move(left.second);
  join.right_column = std::move(right.second);
  return join;
}

// ---- Clauses ----

Status parse_group_by(TokenCursor& cur, SelectStmt& s) {
  QM_RETURN_IF_ERROR(cur.expect_ident("BY"));
  // Clearing first makes a second GROUP BY replace the first instead of appending to it.
  s.group_by.clear();
  s.group_by_exprs.clear();
  do {
    // Every key must start with a word, so "GROUP BY a, 1" fails at the 1.
    if (!cur.at(TokenKind::Ident)) return err("GROUP BY requires at least one column");
    QM_ASSIGN_OR_RETURN(auto key, parse_key(cur));
    s.group_by.push_back(std::move(key.first));
    s.group_by_exprs.push_back(std::move(key.second));
  } while (cur.accept(TokenKind::Comma));
  return Status::ok();
}

// ORDER BY takes a single key, and a later ORDER BY replaces it.
Status parse_order_by(TokenCursor& cur, SelectStmt& s) {
  QM_RETURN_IF_ERROR(cur.expect_ident("BY"));
  if (!cur.at(TokenKind::Ident)) return err("ORDER BY requires a column name or SCORE");
  QM_ASSIGN_OR_RETURN(auto key, parse_key(cur));
  OrderBy order{std::move(key.first), false, std::move(key.second)};
  // The default direction is descending for "score" and ascending for anything else. An explicit
  // ASC or DESC overrides it.
  order.descending = order.column == "score";
  if (cur.accept_word("ASC")) order.descending = false;
  else if (cur.accept_word("DESC")) order.descending = true;
  s.order_by = std::move(order);
  return Status::ok();
}

Status parse_facets(TokenCursor& cur, SelectStmt& s) {
  if (!cur.accept(TokenKind::LParen)) return err("FACETS requires (col1, col2, ...)");
  // Every FACETS list replaces any earlier one, and "FACETS()" is rejected.
  if (cur.at(TokenKind::RParen)) return err("FACETS requires at least one column");
  std::vector<std::string> facets;
  while (true) {
    if (!cur.at(TokenKind::Ident)) return err("FACETS requires column names");
    facets.push_back(lower_ascii(cur.peek().text));
    cur.advance();
    if (cur.accept(TokenKind::Comma)) continue;
    if (cur.accept(TokenKind::RParen)) break;
    return err("expected , or ) in FACETS list");
  }
  s.facets = std::move(facets);
  return Status::ok();
}

Status parse_boost(TokenCursor& cur, SelectStmt& s) {
  if (!cur.accept(TokenKind::LParen)) return err("BOOST requires (field, factor)");
  if (!cur.at(TokenKind::Ident)) return err("BOOST requires a field name");
  std::string field = lower_ascii(cur.peek().text);
  cur.advance();
  if (!cur.accept(TokenKind::Comma)) return err("BOOST requires (field, factor)");
  const std::optional<float> factor = take_number(cur);
  if (!factor) return err("BOOST factor must be a number");
  if (!cur.accept(TokenKind::RParen)) return err("BOOST requires closing )");
  // Factors are keyed by field. A second BOOST on the same field overwrites its factor, while
  // BOOSTs on different fields accumulate.
  s.boosts[std::move(field)] = *factor;
  return Status::ok();
}

Status parse_decay(TokenCursor& cur, SelectStmt& s) {
  if (!cur.accept(TokenKind::LParen)) return err("DECAY requires (field, half_life=N)");
  if (!cur.at(TokenKind::Ident)) return err("DECAY requires a field name");
  std::string field = lower_ascii(cur.peek().text);
  cur.advance();
  if (!cur.accept(TokenKind::Comma)) return err("DECAY requires (field, half_life=N)");
  // Both "half_life" and "=" are optional, so "DECAY(ts, 7)", "DECAY(ts, half_life 7)" and
  // "DECAY(ts, half_life=7)" are all accepted.
  if (cur.accept_word("HALF_LIFE")) cur.accept(TokenKind::Eq);
  const std::optional<float> half_life = take_number(cur);
  if (!half_life) return err("DECAY half_life must be a number");
  if (!cur.accept(TokenKind::RParen)) return err("DECAY requires closing )");
  s.decay = Decay{std::move(field), *half_life};
  return Status::ok();
}

Status parse_highlight(TokenCursor& cur, SelectStmt& s) {
  // The length is reset first, so a bare HIGHLIGHT after "HIGHLIGHT(100)" drops the length.
  s.highlight = true;
  s.highlight_len.reset();
  if (!cur.accept(TokenKind::LParen)) return Status::ok();
  // parse_count also rejects a negative length.
  if (!cur.at(TokenKind::Integer)) return err("HIGHLIGHT(len) requires a number");
  QM_ASSIGN_OR_RETURN(s.highlight_len, cur.parse_count("HIGHLIGHT length"));
  if (!cur.accept(TokenKind::RParen)) return err("HIGHLIGHT requires closing )");
  return Status::ok();
}

// An optional name word in front of a search method or clause: not a clause word, not a call.
bool at_plain_name(const TokenCursor& cur) {
  // A word directly followed by "(" is not a name here, so in "SPARSE SEARCH bm25('q')" the word
  // bm25 is left to be read as the method.
  return cur.at(TokenKind::Ident) && !cur.at(TokenKind::LParen, 1) && !is_clause_word(cur.peek());
}

// SPARSE SEARCH [column] [method] [( ['query'] [, k1=n] [, b=n] )]
Status parse_sparse_search(TokenCursor& cur, SelectStmt& s) {
  std::optional<std::string> column;
  std::optional<std::string> method;
  if (at_plain_name(cur)) {
    column = lower_ascii(cur.peek().text);
    cur.advance();
  }
  // A second word is the method. With a single bare word, as in "SPARSE SEARCH body", that word is
  // the column and the method falls back to bm25.
  if (cur.at(TokenKind::Ident) && !is_clause_word(cur.peek())) {
    method = lower_ascii(cur.peek().text);
    cur.advance();
  }
  std::optional<std::string> query;
  if (cur.at(TokenKind::LParen)) {
    const Token& open = cur.peek();
    cur.advance();
    if (cur.at(TokenKind::String)) {
      query = cur.peek().text;
      cur.advance();
    }
    // Parameters follow the query after a comma; without a query the first needs none.
    bool first = !query.has_value();
    // "('q', k1=1.2, b=0.75)" and "(k1=1.2, b=0.75)" are both accepted. Only the first parameter,
    // and only when no query precedes it, may come without a leading comma.
    while (cur.at(TokenKind::Comma) || (first && cur.at(TokenKind::Ident))) {
      // On the first parameter without a comma the cursor already stands on K1 or B, so nothing is
      // skipped.
      if (!first || cur.at(TokenKind::Comma)) cur.advance();
      first = false;
      const bool is_k1 = cur.at_word("K1");
      if (!is_k1 && !cur.at_word("B")) return err("BM25 only accepts k1= and b= params");
      cur.advance();
      // "=" is optional, so "k1 1.2" also works.
      cur.accept(TokenKind::Eq);
      const std::optional<float> v = take_number(cur);
      if (!v) return err("BM25 k1/b requires a number");
      (is_k1 ? s.sparse_k1 : s.sparse_b) = v;
    }
    // The error points at the opening "(", which is easier to locate than the token that ended the
    // list.
    if (!cur.accept(TokenKind::RParen))
      return syntax_error(open, "unclosed ( of SPARSE SEARCH: expected ) but got " + token_spelling(cur.peek()));
  }
  s.sparse_column = std::move(column);
  // When no method word was written, it defaults to "bm25".
  s.sparse_method = method ? std::move(method) : std::optional<std::string>("bm25");
  s.sparse_query = std::move(query);
  return Status::ok();
}

// The content of a quoted vector: comma-separated 32-bit floats.
Result<std::vector<float>> parse_vector_string(std::string_view text) {
  std::vector<float> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Each part between commas is trimmed: "0.5, 1" gives {0.5, 1.0}.
    const std::string_view part = util::trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // An empty part is rejected, so "1,,2" and "1,2," fail.
    const std::optional<float> v = part.empty() ? std::nullopt : util::parse_f32(part);
    if (!v) return err("invalid ANN vector string");
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool at_vector_method(const TokenCursor& cur) {
  return cur.at_word("ANN") || cur.at_word("HNSW") || cur.at_word("DOT");
}

// VECTOR SEARCH [column] [ANN|HNSW|DOT] [( 'text' | 'x,y' | [x, y] )]
Status parse_vector_search(TokenCursor& cur, SelectStmt& s) {
  // A leading column word is skipped unless it is itself a method word. In "VECTOR SEARCH emb
  // ANN(...)" the word emb is dropped.
  if (at_plain_name(cur) && !at_vector_method(cur)) cur.advance();  // the vector column is not kept
  if (at_vector_method(cur)) cur.advance();
  // Earlier vector values are cleared, so a later VECTOR SEARCH clause fully replaces an earlier
  // one.
  s.vector_search = true;
  s.vector_literal.reset();
  s.vector_text.reset();
  // A bare "VECTOR SEARCH" without parentheses is complete, with no literal and no text.
  if (!cur.at(TokenKind::LParen)) return Status::ok();
  const Token& open = cur.peek();
  cur.advance();
  if (cur.at(TokenKind::String)) {
    const std::string& text = cur.peek().text;
    // A quoted string with a comma is a list of numbers. Without a comma it is kept as text, so
    // '0.5' becomes text rather than a one-element vector.
    if (text.find(',') != std::string::npos) {
      QM_ASSIGN_OR_RETURN(s.vector_literal, parse_vector_string(text));
    } else {
      s.vector_text = text;
    }
    cur.advance();
  } else if (cur.accept(TokenKind::LBracket)) {
    std::vector<float> values;
    while (!cur.accept(TokenKind::RBracket)) {
      // Commas are skipped wherever they appear: [1, 2] and [1 2] both give {1, 2}.
      if (cur.accept(TokenKind::Comma)) continue;
      const std::optional<float> v = take_number(cur);
      if (!v) return err("expected number in vector literal");
      values.push_back(*v);
    }
    if (values.empty()) return err("empty vector literal");
    s.vector_literal = std::move(values);
  }
  // Empty parentheses "()" set nothing and are accepted here.
  if (!cur.accept(TokenKind::RParen))
    return syntax_error(open, "unclosed ( of VECTOR SEARCH: expected ) but got " + token_spelling(cur.peek()));
  return Status::ok();
}

// One clause at the cursor; anything that begins no clause is an error naming it and its place.
Status parse_clause(TokenCursor& cur, SelectStmt& s) {
  // "WHERE a = 1 AND SPARSE SEARCH ...": an AND that a predicate left before a clause word joins clauses.
  if (cur.at_word("AND") && is_clause_word(cur.peek(1))) cur.advance();
  const Token& t = cur.peek();
  // Non-word tokens get the bare "unexpected" message. Only a word gets the hint listing clause
  // names.
  if (!is_clause_word(t)) {
    return syntax_error(t, "unexpected " + token_spelling(t) +
                               (t.is(TokenKind::Ident) ? " where a clause belongs (WHERE, ORDER BY, LIMIT, ...)" : ""));
  }
  const std::string& w = t.text;
  // SPARSE and VECTOR need SEARCH as the second word. Their parsers start just after it.
  if (w == "SPARSE" || w == "VECTOR") {
    const bool sparse = w == "SPARSE";
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("SEARCH"));
    return sparse ? parse_sparse_search(cur, s) : parse_vector_search(cur, s);
  }
  // JOIN is a clause word only so that it can end a name or predicate. Here it is always an error,
  // because parse_select_at takes JOIN only right after the FROM table.
  if (w == "JOIN") return syntax_error(t, "JOIN must follow the FROM table directly");
  // The clause word is consumed here for every remaining branch.
  cur.advance();
  if (w == "WHERE") {
    // A later WHERE replaces an earlier one, and the same holds for HAVING, LIMIT and OFFSET.
    QM_ASSIGN_OR_RETURN(s.where_clause, parse_or(cur));
  } else if (w == "HAVING") {
    QM_ASSIGN_OR_RETURN(s.having, parse_or(cur));
  } else if (w == "GROUP") {
    return parse_group_by(cur, s);
  } else if (w == "ORDER") {
    return parse_order_by(cur, s);
  } else if (w == "LIMIT") {
    QM_ASSIGN_OR_RETURN(s.limit, cur.parse_count("LIMIT"));
  } else if (w == "OFFSET") {
    QM_ASSIGN_OR_RETURN(s.offset, cur.parse_count("OFFSET"));
  } else if (w == "FACETS") {
    return parse_facets(cur, s);
  } else if (w == "BOOST") {
    return parse_boost(cur, s);
  } else if (w == "DECAY") {
    return parse_decay(cur, s);
  } else if (w == "HIGHLIGHT") {
    return parse_highlight(cur, s);
  } else if (w == "GRAPH") {
    QM_RETURN_IF_ERROR(cur.expect_ident("EXPAND"));
    s.graph_expand = true;
    // The depth is 1 unless an integer follows EXPAND.
    s.expand_depth = 1;
    if (cur.at(TokenKind::Integer)) {
      QM_ASSIGN_OR_RETURN(s.expand_depth, cur.parse_count("GRAPH EXPAND"));
    }
  } else if (w == "FUSION") {
    QM_RETURN_IF_ERROR(cur.expect_ident("K"));
    // K defaults to 60. "FUSION K = 30" and "FUSION K 30" both set 30, and after "=" a whole
    // number is mandatory.
    s.fusion_k = 60;
    if (cur.accept(TokenKind::Eq) || cur.at(TokenKind::Integer)) {
      QM_ASSIGN_OR_RETURN(s.fusion_k, cur.parse_count("FUSION K"));
    }
  } else if (w == "HYDE") {
    s.hyde = true;
  } else if (w == "CRAG") {
    s.crag = true;
  } else if (w == "DISTRIBUTED") {
    s.distributed = true;
  } else if (w == "STREAM") {
    s.stream = true;
  } else if (w == "EXPLAIN") {
    s.explain = true;
  }
  return Status::ok();
}

}  // namespace

// This is the grammar's full predicate, with OR at the lowest precedence, exposed to the statement
// grammar.
Result<WherePred> parse_predicate(TokenCursor& cur) { return parse_or(cur); }

Result<SelectStmt> parse_select_at(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("SELECT"));
  SelectStmt s;
  // DISTINCT is optional and must come directly after SELECT.
  s.distinct = cur.accept_word("DISTINCT");
  // "SELECT FROM t" leaves the projection empty. Without a FROM the loop ends at an error from
  // parse_select_item or the comma check.
  while (!cur.at_word("FROM")) {
    QM_ASSIGN_OR_RETURN(SelectExpr item, parse_select_item(cur));
    s.projection.push_back(std::move(item));
    if (cur.accept(TokenKind::Comma)) continue;
    if (!cur.at_word("FROM")) return err("expected comma or FROM in select list");
  }
  // This steps over FROM, which the loop above stopped at.
  cur.advance();
  QM_ASSIGN_OR_RETURN(QualifiedName from, cur.parse_qualified_table());
  s.table = from.full();
  // JOIN is recognised only right after the FROM table. Elsewhere parse_clause reports it as
  // misplaced.
  if (cur.accept_word("JOIN")) {
    QM_ASSIGN_OR_RETURN(s.join, parse_join(cur, s.table));
  }
  while (!ends_statement(cur)) QM_RETURN_IF_ERROR(parse_clause(cur, s));
  return s;
}

}  // namespace quelmar::sql
