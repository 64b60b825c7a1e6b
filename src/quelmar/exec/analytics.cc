/*
 * Groups rows by a key built from the GROUP BY items and folds each aggregate into a per-group
 * accumulator. It then turns the accumulators into values, filters them with HAVING, sorts them by
 * key and pages them. GroupAggregator is fed by add_row or add_counted_all_group and answered by
 * finish. group_index_ maps each key to its position in groups_, so groups keep first-seen order
 * until finish sorts them. The free functions build the aggregate names, the group keys and the
 * HAVING test that finish applies. The statement given to the constructor is held by reference and
 * must outlive the aggregator.
 */
#include "quelmar/exec/analytics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quelmar/exec/predicates.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

using sql::AggregateFunc;
using sql::CompareOp;
using sql::WherePred;

// Absolute tolerance for Eq and NotEq below. For example, 0.1 + 0.2 differs from 0.3 by about
// 5.6e-17, which is under this bound, so the two compare equal. At large magnitudes neighbouring
// doubles are farther apart than this, so equality there is exact.
constexpr double kF64Epsilon = 2.220446049250313e-16;

// Matches the two-letter name in any letter case: "id", "ID", "Id" and "iD" all qualify.
bool is_id_name(std::string_view name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 'd' || name[1] == 'D');
}

// Unicode whitespace around the text is trimmed before parsing. An unparseable literal yields
// nullopt, which each caller replaces with its own default.
std::optional<double> read_f64(std::string_view text) { return util::parse_f64(util::trim_unicode(text)); }

// Eq and NotEq share the tolerance, so they stay exact complements; the ordering operators compare
// exactly. A NaN value makes Eq false and NotEq true.
bool compare_value(CompareOp op, double v, double lit) {
  switch (op) {
    case CompareOp::Eq:
      return std::fabs(v - lit) < kF64Epsilon;
    case CompareOp::NotEq:
      return !(std::fabs(v - lit) < kF64Epsilon);
    case CompareOp::Lt:
      return v < lit;
    case CompareOp::LtEq:
      return v <= lit;
    case CompareOp::Gt:
      return v > lit;
    case CompareOp::GtEq:
      return v >= lit;
  }
  return false;
}

}  // namespace

// An explicit alias always wins. COUNT is named "count" whatever its argument, so two unaliased
// COUNTs share one name, and HAVING resolves that name to the first of them because finish keeps
// the first index.
std::string agg_value_name(const AggSpec& spec) {
  if (spec.alias) return *spec.alias;
  if (spec.func == AggregateFunc::Count) return "count";
  // The prefix is added only when an argument exists; for example, SUM over an argument whose
  // alias() is price gives "sum_price", and SUM without one gives "value".
  const std::string arg = spec.arg ? spec.arg->alias() : "";
  switch (spec.func) {
    case AggregateFunc::Sum:
      return spec.arg ? "sum_" + arg : "value";
    case AggregateFunc::Avg:
      return spec.arg ? "avg_" + arg : "value";
    case AggregateFunc::Min:
      return spec.arg ? "min_" + arg : "value";
    case AggregateFunc::Max:
      return spec.arg ? "max_" + arg : "value";
    case AggregateFunc::Count:
      break;
  }
  return "value";
}

// Only aggregate items are taken, in projection order, and plain columns are skipped. Spec i is
// therefore the i-th aggregate, not the i-th select item.
std::vector<AggSpec> collect_agg_specs(const sql::SelectStmt& select) {
  std::vector<AggSpec> specs;
  for (const sql::SelectExpr& item : select.projection)
    if (const auto* a = std::get_if<sql::SelectExpr::Aggregate>(&item.node))
      specs.push_back({a->alias, a->func, a->arg});
  return specs;
}

std::string metadata_field_value(std::string_view name, core::DocId id, const core::Metadata& metadata) {
  // An id-named field is answered from the document id, even when the metadata also holds a field
  // of that name.
  if (is_id_name(name)) return std::to_string(id);
  const auto it = metadata.find(std::string(name));
  // A missing field becomes the kNullKey text, so all rows lacking the field fall into one group
  // together.
  return it == metadata.end() ? std::string(kNullKey) : it->second;
}

std::string group_key_eval(const std::vector<std::string>& group_names,
                           const std::vector<std::optional<sql::Expr>>& group_exprs, core::DocId id,
                           const core::Metadata& metadata, const ColumnTypes& types, int64_t now) {
  // Without GROUP BY every row lands in the single kAllGroup group.
  if (group_names.empty()) return std::string(kAllGroup);
  std::string key;
  for (size_t i = 0; i < group_names.size(); ++i) {
    // For example, group items city and year, with city=Oslo and year absent, give the key
    // "Oslo|_null".
    if (i > 0) key.push_back('|');
    // A missing or empty expression slot, including any position beyond the end of group_exprs,
    // falls back to a plain metadata lookup by name.
    const sql::Expr* expr = i < group_exprs.size() && group_exprs[i] ? &*group_exprs[i] : nullptr;
    if (expr == nullptr) {
      key += metadata_field_value(group_names[i], id, metadata);
      continue;
    }
    EvalRow row;
    row.id = id;
    row.metadata = &metadata;
    // Computed items are evaluated against the row. A result with no text form yields kNullKey, as
    // a missing field does.
    const auto text = eval_expr(*expr, row, types, now).as_string();
    key += text ? *text : std::string(kNullKey);
  }
  return key;
}

bool having_matches(const WherePred& predicate, std::string_view key, const std::vector<double>& values,
                    const std::unordered_map<std::string, size_t>& agg_index,
                    const std::vector<std::string>& group_names) {
  // Looks a column up among the aggregate names. An index past the end of values yields nullopt
  // instead of reading out of range.
  auto agg_value = [&](const std::string& column) -> std::optional<double> {
    const auto it = agg_index.find(column);
    if (it == agg_index.end() || it->second >= values.size()) return std::nullopt;
    return values[it->second];
  };
  // Only the first GROUP BY name can be compared. The literal is compared with the whole key,
  // which for several items is the joined text.
  auto is_group = [&](const std::string& column) { return !group_names.empty() && column == group_names[0]; };

  if (const auto* p = std::get_if<WherePred::Compare>(&predicate.node)) {
    // An aggregate name takes precedence over a group name, and an unparseable literal is compared
    // as 0.0.
    if (const auto v = agg_value(p->column)) return compare_value(p->op, *v, read_f64(p->value).value_or(0.0));
    if (is_group(p->column)) {
      // The group key is text, so only Eq and NotEq apply to it; the other operators fall through
      // to false.
      if (p->op == CompareOp::Eq) return key == p->value;
      if (p->op == CompareOp::NotEq) return key != p->value;
    }
    return false;
  }
  if (const auto* p = std::get_if<WherePred::In>(&predicate.node)) {
    if (!is_group(p->column)) return false;
    return std::find(p->values.begin(), p->values.end(), key) != p->values.end();
  }
  if (const auto* p = std::get_if<WherePred::Between>(&predicate.node)) {
    const auto v = agg_value(p->column);
    if (!v) return false;
    // An unparseable bound leaves that side open: low defaults to minus infinity and high to plus
    // infinity.
    const double low = read_f64(p->low).value_or(-std::numeric_limits<double>::infinity());
    const double high = read_f64(p->high).value_or(std::numeric_limits<double>::infinity());
    // The inclusive range test is flipped through the inequality with negated, which gives NOT
    // BETWEEN.
    return (low <= *v && *v <= high) != p->negated;
  }
  if (const auto* p = std::get_if<WherePred::Like>(&predicate.node)) {
    if (!is_group(p->column)) return false;
    return like_matches(key, p->pattern) != p->negated;
  }
  // Function comparisons never match in HAVING.
  if (std::holds_alternative<WherePred::FuncCompare>(predicate.node)) return false;
  if (const auto* p = std::get_if<WherePred::And>(&predicate.node)) {
    // And stops at the first failing member, and an empty And is true.
    for (const WherePred& m : p->preds)
      if (!having_matches(m, key, values, agg_index, group_names)) return false;
    return true;
  }
  // Every other node kind has returned above, so the node is taken as Or. An empty Or is false.
  for (const WherePred& m : std::get<WherePred::Or>(predicate.node).preds)
    if (having_matches(m, key, values, agg_index, group_names)) return true;
  return false;
}

// Aggregate names are computed once here, and finish reuses them both for HAVING lookups and for
// the result columns. candidates is a non-owning pointer that must stay valid while rows are
// added. where_ is built only when the statement has a WHERE.
GroupAggregator::GroupAggregator(const sql::SelectStmt& select, std::vector<AggSpec> specs, ColumnTypes types,
                                 int64_t now, const std::unordered_set<core::DocId>* candidates)
    : select_(select), specs_(std::move(specs)), types_(std::move(types)), now_(now), candidates_(candidates) {
  names_.reserve(specs_.size());
  for (const AggSpec& s : specs_) names_.push_back(agg_value_name(s));
  if (select.where_clause) where_.emplace(*select.where_clause, types_, now_);
}

void GroupAggregator::add_row(core::DocId id, const core::Metadata& metadata) {
  // The candidate restriction is checked before WHERE, so rows outside it are never evaluated.
  if (candidates_ != nullptr && candidates_->count(id) == 0) return;
  if (where_ && !where_->matches(id, metadata)) return;
  std::string key = group_key_eval(select_.group_by, select_.group_by_exprs, id, metadata, types_, now_);
  // The new group's index is groups_.size(), which is valid only because the push_back below
  // follows at once. The key was moved into the map, so the group copies it back from the map
  // entry.
  auto [it, inserted] = group_index_.try_emplace(std::move(key), groups_.size());
  if (inserted) groups_.push_back({it->first, std::vector<Accumulator>(specs_.size())});
  Group& group = groups_[it->second];

  EvalRow row;
  row.id = id;
  row.metadata = &metadata;
  for (size_t i = 0; i < specs_.size(); ++i) {
    Accumulator& acc = group.accs[i];
    const AggSpec& spec = specs_[i];
    // COUNT counts every row that reaches the group, whether or not an argument is present or
    // numeric.
    if (spec.func == AggregateFunc::Count) {
      ++acc.count;
      continue;
    }
    // Other aggregates skip rows whose argument is absent or does not read as a number, so such
    // rows affect neither sums nor averages.
    if (!spec.arg) continue;
    const auto number = eval_expr(*spec.arg, row, types_, now_).as_f64();
    if (!number) continue;
    switch (spec.func) {
      case AggregateFunc::Sum:
        acc.value += *number;
        break;
      // Avg keeps its own count of numeric rows, and finish divides by it. For example, values 2
      // and 4 plus a non-numeric text give value 6 and count 2, so the average is 3.
      case AggregateFunc::Avg:
        acc.value += *number;
        ++acc.count;
        break;
      case AggregateFunc::Min:
        // seen marks the first numeric value, which is taken as is. Without it, the initial 0
        // would beat every positive minimum.
        if (!acc.seen || *number < acc.value) acc.value = *number;
        acc.seen = true;
        break;
      case AggregateFunc::Max:
        if (!acc.seen || *number > acc.value) acc.value = *number;
        acc.seen = true;
        break;
      case AggregateFunc::Count:
        break;
    }
  }
}

// Sets count on every accumulator of the kAllGroup group, replacing any earlier count, while value
// and seen stay untouched. This is meaningful only when every spec is COUNT.
void GroupAggregator::add_counted_all_group(uint64_t count) {
  auto [it, inserted] = group_index_.try_emplace(std::string(kAllGroup), groups_.size());
  if (inserted) groups_.push_back({it->first, std::vector<Accumulator>(specs_.size())});
  for (Accumulator& acc : groups_[it->second].accs) acc.count = count;
}

AnalyticsResult GroupAggregator::finish() const {
  std::unordered_map<std::string, size_t> agg_index;
  // try_emplace keeps the first index when a name repeats.
  for (size_t i = 0; i < names_.size(); ++i) agg_index.try_emplace(names_[i], i);

  struct Row {
    const std::string* key;
    std::vector<double> values;
  };
  // Aggregates over no rows at all still answer their one row.
  std::vector<Group> no_rows;
  // This applies only without GROUP BY; a grouped query over no rows returns no rows.
  if (select_.group_by.empty() && groups_.empty())
    no_rows.push_back({std::string(kAllGroup), std::vector<Accumulator>(specs_.size())});
  // groups refers either to groups_ or to the local no_rows. Row keys point into it, and both
  // outlive the loop.
  const std::vector<Group>& groups = no_rows.empty() ? groups_ : no_rows;
  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (const Group& g : groups) {
    std::vector<double> values(specs_.size());
    for (size_t i = 0; i < specs_.size(); ++i) {
      const Accumulator& a = g.accs[i];
      switch (specs_[i].func) {
        case AggregateFunc::Count:
          values[i] = static_cast<double>(a.count);
          break;
        case AggregateFunc::Sum:
          values[i] = a.value;
          break;
        case AggregateFunc::Avg:
          // An average with no numeric rows reports 0.0, as does a min or max that saw no value.
          values[i] = a.count == 0 ? 0.0 : a.value / static_cast<double>(a.count);
          break;
        case AggregateFunc::Min:
        case AggregateFunc::Max:
          values[i] = a.seen ? a.value : 0.0;
          break;
      }
    }
    // HAVING sees the computed values, so it filters on averages rather than on raw sums.
    if (select_.having && !having_matches(*select_.having, g.key, values, agg_index, select_.group_by)) continue;
    rows.push_back({&g.key, std::move(values)});
  }
  // Each group has a unique key, so the order is fully determined by the key bytes.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return *a.key < *b.key; });

  AnalyticsResult out;
  // Without GROUP BY the single group column is named kAllGroup.
  out.group_columns = select_.group_by.empty() ? std::vector<std::string>{std::string(kAllGroup)} : select_.group_by;
  out.agg_names = names_;
  // The offset is clamped to the row count. For example, 5 rows with offset 3 and limit 10 give
  // rows 3 and 4, while offset 7 gives none.
  const size_t start = std::min<size_t>(select_.offset, rows.size());
  const size_t end = select_.limit ? std::min(rows.size(), start + *select_.limit) : rows.size();
  for (size_t i = start; i < end; ++i) {
    out.group_keys.push_back(*rows[i].key);
    out.values.push_back(std::move(rows[i].values));
  }
  return out;
}

}  // namespace quelmar::exec
