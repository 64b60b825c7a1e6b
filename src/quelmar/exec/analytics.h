// Analytics: rows grouped by key, numeric metadata aggregated per group, groups filtered by HAVING,
// sorted by key and paged. Aggregation streams over rows; only one accumulator vector per group is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/exec/predicates.h"
#include "quelmar/exec/scalar.h"
#include "quelmar/sql/ast.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// One aggregate of the select list.
struct AggSpec {
  std::optional<std::string> alias;
  sql::AggregateFunc func = sql::AggregateFunc::Count;
  std::optional<sql::Expr> arg;
};

struct AnalyticsResult {
  std::vector<std::string> group_columns;  // the GROUP BY names, or "_all"
  std::vector<std::string> group_keys;     // one per row
  std::vector<std::string> agg_names;
  std::vector<std::vector<double>> values;  // one row per key, parallel to agg_names
  bool operator==(const AnalyticsResult&) const = default;
};

inline constexpr std::string_view kAllGroup = "_all";
inline constexpr std::string_view kNullKey = "_null";

// The alias; else "count", or "sum_{arg}", "avg_{arg}", ... ("value" without an argument).
std::string agg_value_name(const AggSpec& spec);

// The aggregates of a select list, in order.
std::vector<AggSpec> collect_agg_specs(const sql::SelectStmt& select);

// "id" (either case) is the id in decimal; else the metadata value, "_null" when missing.
std::string metadata_field_value(std::string_view name, core::DocId id, const core::Metadata& metadata);

// "_all" without GROUP BY; else the group items' texts joined with "|".
std::string group_key_eval(const std::vector<std::string>& group_names,
                           const std::vector<std::optional<sql::Expr>>& group_exprs, core::DocId id,
                           const core::Metadata& metadata, const ColumnTypes& types, int64_t now);

// HAVING over one group: column names refer to aggregate names or to the first GROUP BY name.
bool having_matches(const sql::WherePred& predicate, std::string_view key, const std::vector<double>& values,
                    const std::unordered_map<std::string, size_t>& agg_index,
                    const std::vector<std::string>& group_names);

// The streaming part of an analytics query: rows in, groups out.
class GroupAggregator {
 public:
  // `candidates`, when given, restricts the rows to those ids; `where`, when given, filters them.
  GroupAggregator(const sql::SelectStmt& select, std::vector<AggSpec> specs, ColumnTypes types, int64_t now,
                  const std::unordered_set<core::DocId>* candidates);

  void add_row(core::DocId id, const core::Metadata& metadata);
  // The "_all" group with every COUNT at `count`, as the COUNT(*) fast path knows it without a scan.
  void add_counted_all_group(uint64_t count);

  // Final values, HAVING, sorting by key bytes, then offset and limit (none keeps all). Without GROUP BY
  // the answer is one row, also when no row matched (COUNT 0).
  AnalyticsResult finish() const;

 private:
  struct Accumulator {
    double value = 0;  // sum, or the extreme seen so far
    uint64_t count = 0;
    bool seen = false;
  };
  struct Group {
    std::string key;
    std::vector<Accumulator> accs;
  };

  const sql::SelectStmt& select_;
  std::vector<AggSpec> specs_;
  std::vector<std::string> names_;
  ColumnTypes types_;
  int64_t now_;
  const std::unordered_set<core::DocId>* candidates_;
  std::optional<RowFilter> where_;
  std::unordered_map<std::string, size_t> group_index_;
  std::vector<Group> groups_;
};

}  // namespace quelmar::exec
