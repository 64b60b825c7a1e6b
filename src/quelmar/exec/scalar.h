// Scalar expressions evaluated against one row: the value type, its conversions and the functions of
// the dialect. Evaluation never fails; an argument that cannot be used gives null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/column_types.h"
#include "quelmar/core/document.h"
#include "quelmar/sql/ast.h"

namespace quelmar::exec {

struct ScalarValue {
  enum class Kind : uint8_t { Null = 0, Text, Int, Float, Bool };

  std::variant<std::monostate, std::string, int64_t, double, bool> value;

  static ScalarValue null() { return {}; }
  static ScalarValue text(std::string s) { return ScalarValue{std::move(s)}; }
  static ScalarValue integer(int64_t v) { return ScalarValue{v}; }
  static ScalarValue floating(double v) { return ScalarValue{v}; }
  static ScalarValue boolean(bool v) { return ScalarValue{v}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return value.index() == 0; }

  // Null: absent. Float: a whole finite value below 10^15 in magnitude as an integer ("3"), otherwise the
  // shortest plain decimal ("3.25", "inf", "NaN").
  std::optional<std::string> as_string() const;
  // Text is trimmed and read as a float (absent when it does not read); Bool is 1 or 0.
  std::optional<double> as_f64() const;

  bool operator==(const ScalarValue&) const = default;
};

// Declared column types of a table, by column name.
using ColumnTypes = std::map<std::string, core::ColumnType, std::less<>>;

// The row an expression is evaluated against.
struct EvalRow {
  core::DocId id = 0;
  const std::string* text = nullptr;          // absent when the document is not loaded
  const core::Metadata* metadata = nullptr;   // absent counts as no metadata
  std::optional<float> score;                 // present on the retrieval path
};

ScalarValue eval_expr(const sql::Expr& expr, const EvalRow& row, const ColumnTypes& types, int64_t now);

// The column type a value's kind stands for: Int, Float and Bool theirs, Text and Null text.
core::ColumnType value_kind_type(const ScalarValue& value);

// The comparison type of a function's result.
core::ColumnType func_return_type(std::string_view name);

// Null: absent; Int: the value as milliseconds; anything else: its text read as a timestamp.
std::optional<int64_t> ts_millis(const ScalarValue& value);

ScalarValue eval_round(const std::vector<ScalarValue>& args);
ScalarValue eval_substr(const std::vector<ScalarValue>& args);

// A function applied to already evaluated arguments; null for an unknown name.
ScalarValue apply_function(std::string_view name, const std::vector<ScalarValue>& args, int64_t now);

// The current wall-clock time in milliseconds since the Unix epoch; 0 before the epoch.
int64_t now_millis();

}  // namespace quelmar::exec
