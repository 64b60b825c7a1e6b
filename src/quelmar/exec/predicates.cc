/*
 * Evaluates WHERE predicates against one row's metadata, where every value is a string. Each
 * comparison chooses an ordering: a declared non-text column type compares with typed_cmp, and
 * otherwise both sides are read as floats. When neither gives an ordering, equality tests fall
 * back to exact string equality and order tests are false. LIKE works on code points, so _ matches
 * one character rather than one byte. RowFilter and filter_candidates_with_docs apply
 * metadata_matches across candidate sets, exposing the document id as an Int column named id.
 */
#include "quelmar/exec/predicates.h"

#include <cmath>
#include <string>
#include <vector>

#include "quelmar/util/env.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

using core::Ordering;
using sql::CompareOp;
using sql::WherePred;

// Surrounding Unicode whitespace is ignored and NaN counts as unreadable. So " 3.5 " reads as 3.5,
// while "NaN" leaves the comparison without an ordering.
std::optional<double> read_float(std::string_view text) {
  const auto v = util::parse_f64(util::trim_unicode(text));
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

// Numeric only when both sides read as floats. For example, "10" against "9" gives Greater, while
// "10" against "abc" gives no ordering.
std::optional<Ordering> float_order(std::string_view left, std::string_view right) {
  const auto a = read_float(left);
  const auto b = read_float(right);
  if (!a || !b) return std::nullopt;
  if (*a < *b) return Ordering::Less;
  if (*a > *b) return Ordering::Greater;
  return Ordering::Equal;
}

// Lt, LtEq, Gt, GtEq; an incomparable result is false.
bool order_satisfies(CompareOp op, std::optional<Ordering> o) {
  if (!o) return false;
  switch (op) {
    case CompareOp::Lt:
      return *o == Ordering::Less;
    case CompareOp::LtEq:
      return *o != Ordering::Greater;
    case CompareOp::Gt:
      return *o == Ordering::Greater;
    case CompareOp::GtEq:
      return *o != Ordering::Less;
    case CompareOp::Eq:
      return *o == Ordering::Equal;
    case CompareOp::NotEq:
      return *o != Ordering::Equal;
  }
  return false;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = util::decode_utf8(s, i, &len);
    // An invalid byte stays distinct from a real U+FFFD so that it only matches itself.
    if (cp == 0xFFFD && len == 1) cp = 0x110000 + static_cast<unsigned char>(s[i]);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool func_compare_matches(const WherePred::FuncCompare& p, const core::Metadata& row, const ColumnTypes& types,
                          int64_t now) {
  // The evaluation row is built from the metadata map itself: its "id" and "text" entries, when
  // present, become the row's id and text. An id that does not parse becomes 0.
  EvalRow eval;
  const auto id = row.find("id");
  if (id != row.end()) eval.id = util::parse_unsigned_decimal(id->second).value_or(0);
  const auto text = row.find("text");
  if (text != row.end()) eval.text = &text->second;
  eval.metadata = &row;

  const ScalarValue value = eval_expr(p.expr, eval, types, now);
  const auto left_text = value.as_string();
  // An expression with no string value matches nothing, NotEq included.
  if (!left_text) return false;
  const std::string& left = *left_text;
  const std::string& right = p.value;

  // A function comparison uses the function's return type, a bare column its declared type, and
  // any other expression the kind of its value.
  core::ColumnType type = core::ColumnType::Text;
  if (const auto* f = std::get_if<sql::Expr::Func>(&p.expr.node)) {
    type = func_return_type(f->name);
  } else if (const auto* c = std::get_if<sql::Expr::Column>(&p.expr.node)) {
    const auto it = types.find(c->name);
    if (it != types.end()) type = it->second;
  } else {
    type = value_kind_type(value);
  }

  std::optional<Ordering> o;
  if (type != core::ColumnType::Text) {
    o = core::typed_cmp(type, left, right);
    if (!o) o = float_order(left, right);
  } else {
    o = float_order(left, right);
    if (!o) o = core::bytes_cmp(left, right);
  }
  switch (p.op) {
    case CompareOp::Eq:
      // The string-equality fallback is reached only for non-text types where both the typed and
      // the float comparison failed.
      return o ? *o == Ordering::Equal : left == right;
    case CompareOp::NotEq:
      return o ? *o != Ordering::Equal : left != right;
    default:
      return order_satisfies(p.op, o);
  }
}

}  // namespace

// Greedy wildcard matching that backtracks to the last %: on a mismatch, the % absorbs one more
// text code point and matching resumes after it. For example, "abc" LIKE "a%c": the % is marked at
// t=1, 'b' fails against 'c', t moves to 2, and 'c' matches. No escape character is handled.
bool like_matches(std::string_view text_bytes, std::string_view pattern_bytes) {
  const std::vector<char32_t> text = code_points(text_bytes);
  const std::vector<char32_t> pattern = code_points(pattern_bytes);
  size_t t = 0, p = 0;
  std::optional<size_t> star;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == U'%') {
      star = p;
      mark = t;
      ++p;
    } else if (star) {
      p = *star + 1;
      ++mark;
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  return p == pattern.size();
}

// Text and undeclared columns skip typed_cmp and go straight to the float attempt. A typed
// comparison that fails also falls back to floats.
std::optional<Ordering> ordered(const ColumnTypes& types, std::string_view column, std::string_view left,
                                std::string_view right) {
  const auto it = types.find(column);
  if (it != types.end() && it->second != core::ColumnType::Text) {
    if (const auto o = core::typed_cmp(it->second, left, right)) return o;
  }
  return float_order(left, right);
}

bool typed_eq(const ColumnTypes& types, std::string_view column, std::string_view left, std::string_view right) {
  const auto o = ordered(types, column, left, right);
  // With no ordering, equality is exact byte equality. So "1.0" = "1" holds through the float
  // reading, while "abc" = "ABC" does not.
  return o ? *o == Ordering::Equal : left == right;
}

bool metadata_matches(const WherePred& predicate, const core::Metadata& row, const ColumnTypes& types, int64_t now) {
  if (const auto* p = std::get_if<WherePred::Compare>(&predicate.node)) {
    const auto it = row.find(p->column);
    // A row lacking the column fails every comparison, NotEq included. The IN, BETWEEN and LIKE
    // branches below do the same, even when negated.
    if (it == row.end()) return false;
    if (p->op == CompareOp::Eq) return typed_eq(types, p->column, it->second, p->value);
    if (p->op == CompareOp::NotEq) return !typed_eq(types, p->column, it->second, p->value);
    return order_satisfies(p->op, ordered(types, p->column, it->second, p->value));
  }
  if (const auto* p = std::get_if<WherePred::FuncCompare>(&predicate.node))
    return func_compare_matches(*p, row, types, now);
  if (const auto* p = std::get_if<WherePred::In>(&predicate.node)) {
    const auto it = row.find(p->column);
    if (it == row.end()) return false;
    for (const std::string& v : p->values)
      if (typed_eq(types, p->column, it->second, v)) return true;
    return false;
  }
  if (const auto* p = std::get_if<WherePred::Between>(&predicate.node)) {
    const auto it = row.find(p->column);
    if (it == row.end()) return false;
    bool in_range = false;
    const auto lo = ordered(types, p->column, it->second, p->low);
    // The high bound is checked only once the low bound holds. An incomparable bound leaves
    // in_range false, so NOT BETWEEN then matches.
    if (lo && *lo != Ordering::Less) {
      const auto hi = ordered(types, p->column, it->second, p->high);
      in_range = hi && *hi != Ordering::Greater;
    }
    return in_range != p->negated;
  }
  if (const auto* p = std::get_if<WherePred::Like>(&predicate.node)) {
    const auto it = row.find(p->column);
    if (it == row.end()) return false;
    return like_matches(it->second, p->pattern) != p->negated;
  }
  if (const auto* p = std::get_if<WherePred::And>(&predicate.node)) {
    for (const WherePred& member : p->preds)
      if (!metadata_matches(member, row, types, now)) return false;
    return true;
  }
  // The remaining alternative is OR. An empty OR is false, while an empty AND above is true.
  const auto& any = std::get<WherePred::Or>(predicate.node);
  for (const WherePred& member : any.preds)
    if (metadata_matches(member, row, types, now)) return true;
  return false;
}

RowFilter::RowFilter(const WherePred& predicate, ColumnTypes types, int64_t now)
    : predicate_(predicate), types_(std::move(types)), now_(now) {
  // id is typed Int so that id comparisons go through typed_cmp for integers. This overrides any
  // declared type for id.
  types_.insert_or_assign("id", core::ColumnType::Int);
}

bool RowFilter::matches(core::DocId id, const core::Metadata& metadata) {
  // The metadata is copied into the member row_ on each call so the id can be added without
  // altering the caller's map. The added id replaces any metadata field named id.
  row_ = metadata;
  row_.insert_or_assign("id", std::to_string(id));
  return metadata_matches(predicate_, row_, types_, now_);
}

void filter_candidates_with_docs(const WherePred& predicate, core::CandidateSet& candidates,
                                 const core::DocMetadataById& docs, const ColumnTypes& types, int64_t now) {
  core::CandidateSet kept = core::CandidateSet::with_capacity(candidates.size());
  RowFilter filter(predicate, types, now);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const core::DocId id = candidates.ids[i];
    const auto doc = docs.find(id);
    // Candidates absent from docs are dropped. Those kept keep their scores and relative order.
    if (doc != docs.end() && filter.matches(id, doc->second)) kept.push(id, candidates.scores[i]);
  }
  candidates = std::move(kept);
}

}  // namespace quelmar::exec
