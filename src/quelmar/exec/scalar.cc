/*
 * Evaluates the dialect's scalar expressions against one row. eval_expr recurses over the tree.
 * Column references go through eval_column, which takes id, score and text from the EvalRow and
 * converts metadata by the declared column type. Literals stay text, and function calls evaluate
 * every argument before apply_function dispatches on the name. Kinds meet through as_string and
 * as_f64, so a text literal such as "3" serves as a number wherever a function reads a float. Time
 * functions work on milliseconds since the epoch, split into a civil date and a time of day. The
 * current time arrives as the now argument and is never read here.
 */
#include "quelmar/exec/scalar.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quelmar/core/typed_values.h"
#include "quelmar/exec/unicode_case.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

// 24 × 3600 × 1000.
constexpr int64_t kMillisPerDay = 86'400'000;

// A float converted to an integer the saturating way: NaN is 0, out-of-range values clamp.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable as a double, and casting it or anything larger to int64 would be
  // undefined. The lower test uses < because -2^63 itself casts exactly.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Integer power by repeated squaring, the reciprocal for a negative exponent.
double powi(double base, int32_t exp) {
  // The exponent is widened to int64 before negation, so -2147483648 does not overflow. Trace for
  // exp 5: r=base and e=2, base becomes base², e=1, base becomes base⁴, then r=base·base⁴=base⁵
  // and e=0 stops the loop.
  const bool recip = exp < 0;
  int64_t e = exp;
  if (e < 0) e = -e;
  double r = 1;
  while (true) {
    if (e & 1) r *= base;
    e /= 2;
    if (e == 0) break;
    base *= base;
  }
  return recip ? 1 / r : r;
}

// Splits s into one view per UTF-8 character, as sized by decode_utf8. The views point into s, so
// s must outlive them. substr indexes this vector by character.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    util::decode_utf8(s, i, &len);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Counts characters with the same stepping as utf8_chars, so length() and substr agree on
// positions.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    util::decode_utf8(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

using core::Civil;
using core::civil_from_days;

struct TimeParts {
  Civil date;
  int64_t ms_of_day;
};

// Floor division, so a time before the epoch falls on the previous day. For ms = -1, days starts
// at 0, the remainder -1 is negative, so days becomes -1 and ms_of_day is 86399999, the last
// millisecond of the day before.
TimeParts split_millis(int64_t ms) {
  int64_t days = ms / kMillisPerDay;
  if (ms % kMillisPerDay < 0) --days;
  return {civil_from_days(days), ms - days * kMillisPerDay};
}

// Seconds are always written as 00, since no unit truncates below the minute.
std::string iso_text(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:00", static_cast<long long>(y),
                static_cast<long long>(mo), static_cast<long long>(d), static_cast<long long>(h),
                static_cast<long long>(mi));
  return buf;
}

// The unit (lower-cased) and the time of date_trunc and extract; absent when either is unusable.
struct UnitTime {
  std::string unit;
  int64_t ms;
  TimeParts parts;
};

// Callers pass exactly two arguments. Lower-casing lets 'YEAR' and 'year' match alike.
std::optional<UnitTime> unit_and_time(const std::vector<ScalarValue>& args) {
  const auto unit = args[0].as_string();
  if (!unit) return std::nullopt;
  const auto ms = ts_millis(args[1]);
  if (!ms) return std::nullopt;
  return UnitTime{unicode_lower(*unit), *ms, split_millis(*ms)};
}

ScalarValue eval_date_trunc(const std::vector<ScalarValue>& args) {
  const auto ut = unit_and_time(args);
  if (!ut) return ScalarValue::null();
  const std::string& u = ut->unit;
  const TimeParts& t = ut->parts;
  // split_millis keeps ms_of_day within one day, so the hour is 0..23 and the minute is 0..59.
  const int64_t hour = t.ms_of_day / 3'600'000;
  const int64_t minute = t.ms_of_day / 60'000 % 60;
  const Civil& c = t.date;
  if (u == "year") return ScalarValue::text(iso_text(c.year, 1, 1, 0, 0));
  if (u == "month") return ScalarValue::text(iso_text(c.year, c.month, 1, 0, 0));
  if (u == "day") return ScalarValue::text(iso_text(c.year, c.month, c.day, 0, 0));
  if (u == "hour") return ScalarValue::text(iso_text(c.year, c.month, c.day, hour, 0));
  if (u == "minute") return ScalarValue::text(iso_text(c.year, c.month, c.day, hour, minute));
  // Any other unit, "second" included, gives null.
  return ScalarValue::null();
}

ScalarValue eval_extract(const std::vector<ScalarValue>& args) {
  const auto ut = unit_and_time(args);
  if (!ut) return ScalarValue::null();
  const std::string& u = ut->unit;
  const TimeParts& t = ut->parts;
  if (u == "year") return ScalarValue::integer(t.date.year);
  if (u == "month") return ScalarValue::integer(t.date.month);
  if (u == "day") return ScalarValue::integer(t.date.day);
  if (u == "hour") return ScalarValue::integer(t.ms_of_day / 3'600'000);
  if (u == "minute") return ScalarValue::integer(t.ms_of_day / 60'000 % 60);
  if (u == "second") return ScalarValue::integer(t.ms_of_day / 1000 % 60);
  // Integer division truncates toward zero: -1500 ms gives -1, not -2.
  if (u == "epoch") return ScalarValue::integer(ut->ms / 1000);
  return ScalarValue::null();
}

ScalarValue eval_abs(const ScalarValue& x) {
  switch (x.kind()) {
    case ScalarValue::Kind::Int: {
      const int64_t v = std::get<int64_t>(x.value);
      // The smallest integer has no integer absolute value; its float one is exact.
      if (v == std::numeric_limits<int64_t>::min()) return ScalarValue::floating(9223372036854775808.0);
      return ScalarValue::integer(v < 0 ? -v : v);
    }
    case ScalarValue::Kind::Float:
      return ScalarValue::floating(std::fabs(std::get<double>(x.value)));
    case ScalarValue::Kind::Bool:
      // A boolean's absolute value comes back as a Float, 1.0 or 0.0.
      return ScalarValue::floating(std::get<bool>(x.value) ? 1.0 : 0.0);
    case ScalarValue::Kind::Text: {
      // Text is read as a number, so abs('-3') is the Float 3.0, not an Int.
      const auto v = x.as_f64();
      return v ? ScalarValue::floating(std::fabs(*v)) : ScalarValue::null();
    }
    case ScalarValue::Kind::Null:
      break;
  }
  return ScalarValue::null();
}

// An integer dividend keeps integer arithmetic when the divisor is a whole number, even one written as a
// literal (literals are text): mod(n, 3) on an int column is an Int.
std::optional<int64_t> whole_divisor(const ScalarValue& b, double number) {
  // An Int divisor is used as is. Otherwise the float is accepted when it is finite, whole and
  // within int64 range. In mod(7, '3'), '3' reads as 3.0, giving 7 % 3 = 1 as an Int; mod(7,
  // '2.5') falls through to fmod and gives 2.0.
  if (b.kind() == ScalarValue::Kind::Int) return std::get<int64_t>(b.value);
  if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
      number < 9223372036854775808.0)
    return static_cast<int64_t>(number);
  return std::nullopt;
}

ScalarValue eval_mod(const ScalarValue& a, const ScalarValue& b) {
  const auto x = a.as_f64();
  const auto y = b.as_f64();
  // A zero divisor, whether Int 0 or text "0", gives null, as does either side not reading as a
  // number.
  if (!x || !y || *y == 0.0) return ScalarValue::null();
  if (a.kind() == ScalarValue::Kind::Int) {
    if (const auto r = whole_divisor(b, *y)) {
      const int64_t l = std::get<int64_t>(a.value);
      // The remainder by -1 is 0; computing it for the smallest integer would overflow.
      if (*r == -1) return ScalarValue::integer(0);
      // % truncates toward zero, so the sign follows the dividend: mod(-7, 3) is -1.
      return ScalarValue::integer(l % *r);
    }
  }
  return ScalarValue::floating(std::fmod(*x, *y));
}

// When both sides read as numbers they compare numerically, so nullif('1.0', 1) is null. Otherwise
// their texts compare.
ScalarValue eval_nullif(const ScalarValue& a, const ScalarValue& b) {
  if (a.is_null()) return ScalarValue::null();
  if (b.is_null()) return a;
  const auto x = a.as_f64();
  const auto y = b.as_f64();
  if (x && y) return *x == *y ? ScalarValue::null() : a;
  return a.as_string() == b.as_string() ? ScalarValue::null() : a;
}

// Applies floor or ceil, then saturates into an Int, so floor(1e300) is the largest int64.
ScalarValue rounded_to_int(const ScalarValue& x, double (*fn)(double)) {
  const auto v = x.as_f64();
  if (!v) return ScalarValue::null();
  return ScalarValue::integer(saturating_i64(fn(*v)));
}

ScalarValue eval_column(const std::string& name, const EvalRow& row, const ColumnTypes& types) {
  // id always wins over a metadata key of the same name. score wins only when a score is present,
  // and text only when the document is loaded; otherwise those names fall through to metadata.
  if (name == "text" && row.text != nullptr) return ScalarValue::text(*row.text);
  if (name == "id") return ScalarValue::integer(static_cast<int64_t>(row.id));
  if (name == "score" && row.score) return ScalarValue::floating(static_cast<double>(*row.score));
  if (row.metadata == nullptr) return ScalarValue::null();
  const auto it = row.metadata->find(name);
  if (it == row.metadata->end()) return ScalarValue::null();
  const std::string& raw = it->second;
  // A value that fails to parse under its declared type stays Text rather than becoming null. Bool
  // values are parsed untrimmed.
  const auto type = types.find(name);
  if (type != types.end()) {
    switch (type->second) {
      case core::ColumnType::Int:
        if (const auto v = util::parse_i64_decimal(util::trim_unicode(raw))) return ScalarValue::integer(*v);
        break;
      case core::ColumnType::Float:
        if (const auto v = util::parse_f64(util::trim_unicode(raw))) return ScalarValue::floating(*v);
        break;
      case core::ColumnType::Bool:
        if (const auto v = core::parse_bool(raw)) return ScalarValue::boolean(*v);
        break;
      default:
        break;
    }
  }
  return ScalarValue::text(raw);
}

}  // namespace

std::optional<std::string> ScalarValue::as_string() const {
  switch (kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Text:
      return std::get<std::string>(value);
    case Kind::Int:
      return std::to_string(std::get<int64_t>(value));
    case Kind::Bool:
      return std::string(std::get<bool>(value) ? "true" : "false");
    case Kind::Float: {
      const double v = std::get<double>(value);
      // The 1e15 bound keeps the cast to int64 exact. 3.0 gives "3", while 1e15 goes to
      // format_f64_plain.
      if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        return std::to_string(static_cast<int64_t>(v));
      return util::format_f64_plain(v);
    }
  }
  return std::nullopt;
}

std::optional<double> ScalarValue::as_f64() const {
  switch (kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Text:
      return util::parse_f64(util::trim_unicode(std::get<std::string>(value)));
    case Kind::Int:
      return static_cast<double>(std::get<int64_t>(value));
    case Kind::Float:
      return std::get<double>(value);
    case Kind::Bool:
      return std::get<bool>(value) ? 1.0 : 0.0;
  }
  return std::nullopt;
}

std::optional<int64_t> ts_millis(const ScalarValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.kind() == ScalarValue::Kind::Int) return std::get<int64_t>(value.value);
  // Not null here, so as_string has a value. A Float or Bool is read as a timestamp through its
  // text, so 3.0 is parsed from "3".
  return core::parse_timestamp_millis(*value.as_string());
}

core::ColumnType value_kind_type(const ScalarValue& value) {
  switch (value.kind()) {
    case ScalarValue::Kind::Int:
      return core::ColumnType::Int;
    case ScalarValue::Kind::Float:
      return core::ColumnType::Float;
    case ScalarValue::Kind::Bool:
      return core::ColumnType::Bool;
    default:
      return core::ColumnType::Text;
  }
}

core::ColumnType func_return_type(std::string_view name) {
  // Decided by name alone, whatever the arguments are: round(x) yields an Int value but reports
  // Float. Unlisted names compare as Text.
  if (name == "now" || name == "age" || name == "floor" || name == "ceil" || name == "length" || name == "extract")
    return core::ColumnType::Int;
  if (name == "abs" || name == "mod" || name == "round") return core::ColumnType::Float;
  return core::ColumnType::Text;
}

ScalarValue eval_round(const std::vector<ScalarValue>& args) {
  if (args.empty()) return ScalarValue::null();
  const auto x = args[0].as_f64();
  if (!x) return ScalarValue::null();
  // With one argument the result is an Int. With a digit count it stays Float: round(1.25, 1)
  // scales by 10 to 12.5, rounds half away from zero to 13, and gives 1.3. A negative count such
  // as -2 rounds 1234 to 1200. A count that does not read as a number leaves the factor at 1.
  if (args.size() == 1) return ScalarValue::integer(saturating_i64(std::round(*x)));
  const auto n = args[1].as_f64();
  const double factor = n ? powi(10.0, saturating_i32(*n)) : 1.0;
  return ScalarValue::floating(std::round(*x * factor) / factor);
}

ScalarValue eval_substr(const std::vector<ScalarValue>& args) {
  if (args.empty() || args[0].is_null()) return ScalarValue::null();
  const std::string s = *args[0].as_string();
  const std::vector<std::string_view> chars = utf8_chars(s);
  const std::optional<double> start_num = args.size() > 1 ? args[1].as_f64() : std::nullopt;
  const int64_t start_pos = start_num ? saturating_i64(*start_num) : 1;
  // Positions are 1-based by character, and any start below 2 (0 and negatives included) begins at
  // the first character. substr('héllo', 2, 3) starts at index 1 and ends at 4, giving "éll".
  const size_t start = start_pos < 2 ? 0 : static_cast<size_t>(start_pos - 1);
  if (start >= chars.size()) return ScalarValue::text("");
  size_t end = chars.size();
  if (args.size() > 2) {
    const auto len_num = args[2].as_f64();
    if (!len_num || *len_num <= 0) return ScalarValue::text("");
    const int64_t len = saturating_i64(*len_num);
    if (len <= 0) return ScalarValue::text("");
    const uint64_t limit = static_cast<uint64_t>(len);
    // The comparison is made against the remaining count, so start + len is only computed when it
    // cannot pass chars.size().
    if (limit < chars.size() - start) end = start + static_cast<size_t>(limit);
  }
  std::string out;
  for (size_t i = start; i < end; ++i) out.append(chars[i]);
  return ScalarValue::text(std::move(out));
}

ScalarValue apply_function(std::string_view name, const std::vector<ScalarValue>& args, int64_t now) {
  const size_t n = args.size();
  // length counts UTF-8 characters, not bytes.
  if (name == "lower" || name == "upper" || name == "trim" || name == "length") {
    if (n != 1) return ScalarValue::null();
    const auto s = args[0].as_string();
    if (!s) return ScalarValue::null();
    if (name == "lower") return ScalarValue::text(unicode_lower(*s));
    if (name == "upper") return ScalarValue::text(unicode_upper(*s));
    if (name == "trim") return ScalarValue::text(std::string(util::trim_unicode(*s)));
    return ScalarValue::integer(static_cast<int64_t>(utf8_length(*s)));
  }
  if (name == "substr") return n >= 2 ? eval_substr(args) : ScalarValue::null();
  if (name == "concat") {
    std::string out;
    // Null arguments are skipped rather than making the whole result null.
    for (const ScalarValue& a : args)
      if (auto s = a.as_string()) out += *s;
    return ScalarValue::text(std::move(out));
  }
  if (name == "coalesce") {
    for (const ScalarValue& a : args)
      if (!a.is_null()) return a;
    return ScalarValue::null();
  }
  if (name == "abs") return n == 1 ? eval_abs(args[0]) : ScalarValue::null();
  if (name == "round") return n >= 1 && n <= 2 ? eval_round(args) : ScalarValue::null();
  if (name == "floor") return n == 1 ? rounded_to_int(args[0], std::floor) : ScalarValue::null();
  if (name == "ceil") return n == 1 ? rounded_to_int(args[0], std::ceil) : ScalarValue::null();
  if (name == "mod") return n == 2 ? eval_mod(args[0], args[1]) : ScalarValue::null();
  if (name == "now") return ScalarValue::integer(now);
  if (name == "age") {
    if (n != 1) return ScalarValue::null();
    const auto t = ts_millis(args[0]);
    if (!t) return ScalarValue::null();
    int64_t diff = 0;
    // On overflow the result saturates. If t is negative, now - t ran past the top, so it becomes
    // max; otherwise it becomes min.
    if (__builtin_sub_overflow(now, *t, &diff))
      diff = *t < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return ScalarValue::integer(diff);
  }
  if (name == "date_trunc") return n == 2 ? eval_date_trunc(args) : ScalarValue::null();
  if (name == "extract") return n == 2 ? eval_extract(args) : ScalarValue::null();
  if (name == "nullif") return n == 2 ? eval_nullif(args[0], args[1]) : ScalarValue::null();
  if (name == "ifnull") {
    if (n != 2) return ScalarValue::null();
    return args[0].is_null() ? args[1] : args[0];
  }
  return ScalarValue::null();
}

ScalarValue eval_expr(const sql::Expr& expr, const EvalRow& row, const ColumnTypes& types, int64_t now) {
  if (const auto* col = std::get_if<sql::Expr::Column>(&expr.node)) return eval_column(col->name, row, types);
  // A literal is always Text. Numeric uses convert it later through as_f64.
  if (const auto* lit = std::get_if<sql::Expr::Literal>(&expr.node)) return ScalarValue::text(lit->text);
  // Any node that is neither a column nor a literal is taken as a function call.
  const auto& call = std::get<sql::Expr::Func>(expr.node);
  std::vector<ScalarValue> args;
  args.reserve(call.args.size());
  for (const sql::Expr& a : call.args) args.push_back(eval_expr(a, row, types, now));
  return apply_function(call.name, args, now);
}

int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the epoch reports 0.
  return ms < 0 ? 0 : ms;
}

}  // namespace quelmar::exec
