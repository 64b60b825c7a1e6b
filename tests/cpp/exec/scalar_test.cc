/*
 * Tests scalar expression evaluation: column reads under declared types; text, number, time and
 * null functions; string and float conversions of ScalarValue; integer edge cases; and Unicode
 * case mapping. Fixture::eval parses an expression with parse_expr and evaluates it against one
 * EvalRow. That row holds id 42, an optional body text, the fixture metadata, an optional score
 * and a fixed clock, so every result is deterministic. Failures print both values through show.
 */
#include "quelmar/exec/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec_test_util.h"
#include "quelmar/exec/unicode_case.h"

namespace quelmar::exec {
namespace {

using testing::parse_expr;
using K = ScalarValue::Kind;

// Short builders keep the expectation tables compact. N is the single null value used throughout.
ScalarValue T(std::string s) { return ScalarValue::text(std::move(s)); }
ScalarValue I(int64_t v) { return ScalarValue::integer(v); }
ScalarValue F(double v) { return ScalarValue::floating(v); }
ScalarValue B(bool v) { return ScalarValue::boolean(v); }
const ScalarValue N = ScalarValue::null();

std::string show(const ScalarValue& v) {
  // The names are indexed by the Kind's integer value, so they must follow the declaration order
  // of ScalarValue::Kind. Null has no string, so it shows as "Null()".
  static const char* kinds[] = {"Null", "Text", "Int", "Float", "Bool"};
  return std::string(kinds[static_cast<int>(v.kind())]) + "(" + v.as_string().value_or("") + ")";
}

struct Fixture {
  // All metadata values are strings, and types declares only some of them. "bad" is declared Int
  // but holds "12x", "flag" is a Bool padded with spaces, and "min" holds the int64 minimum to
  // probe overflow.
  core::Metadata meta{{"title", "Héllo Wörld"}, {"lang", "en"}, {"n", "7"}, {"neg", "-7"},
                      {"zero", "0"},          {"f", "-2.5"},   {"bad", "12x"}, {"flag", " Yes "},
                      {"ts", "2024-03-15T10:20:30"}, {"m2", "-2"}, {"big", "1234"},
                      {"min", "-9223372036854775808"}, {"text", "meta text"}};
  ColumnTypes types{{"n", core::ColumnType::Int},     {"neg", core::ColumnType::Int},
                    {"zero", core::ColumnType::Int},  {"f", core::ColumnType::Float},
                    {"bad", core::ColumnType::Int},   {"flag", core::ColumnType::Bool},
                    {"m2", core::ColumnType::Int},    {"big", core::ColumnType::Int},
                    {"min", core::ColumnType::Int}};
  std::string body = "doc body";
  // A fixed "now" in milliseconds, passed as the clock, so that now() and age() give fixed
  // answers.
  static constexpr int64_t kNow = 1'700'000'000'000;

  // With with_doc false the row has no body text, and with score nullopt it has no score. Each of
  // these lets a test check the fallback path.
  ScalarValue eval(const std::string& text, bool with_doc = true, std::optional<float> score = 0.5f) const {
    EvalRow row;
    row.id = 42;
    row.text = with_doc ? &body : nullptr;
    row.metadata = &meta;
    row.score = score;
    return eval_expr(parse_expr(text), row, types, kNow);
  }
};

// A declared column takes its type only when its text parses: "n" becomes Int 7, "bad" stays Text
// "12x", and " Yes " on a Bool reads as true. Most functions give null when an argument is
// missing, but concat skips nulls (giving "-en") and coalesce returns the first argument that is
// present.
TEST(ScalarTest, ExpressionTable) {
  const Fixture fx;
  // substr counts from 1, treats a start of 0 or a non-numeric start as the beginning, and gives
  // "" for a non-numeric length. round without digits returns Int, rounding half away from zero
  // (2.5 to 3, -2.5 to -3). With digits it returns Float, and negative digits round left of the
  // point (1234 with -2 gives 1200). mod of two declared Ints stays Int, taking the dividend's
  // sign (-7 mod 3 is -1); otherwise it returns Float. A zero divisor gives null.
  const struct {
    const char* expr;
    ScalarValue want;
  } cases[] = {
      // columns and declared types
      {"id", I(42)},
      {"score", F(0.5)},
      {"text", T("doc body")},
      {"n", I(7)},
      {"lang", T("en")},
      {"bad", T("12x")},
      {"flag", B(true)},
      {"missing", N},
      // text functions
      {"upper(title)", T("HÉLLO WÖRLD")},
      {"lower(title)", T("héllo wörld")},
      {"upper(missing)", N},
      {"trim('  a b  ')", T("a b")},
      {"length('héllo')", I(5)},
      {"length(missing)", N},
      {"concat(missing, '-', lang)", T("-en")},
      {"concat(n, flag, f)", T("7true-2.5")},
      {"coalesce(missing, lang, n)", T("en")},
      {"coalesce(missing)", N},
      {"substr('hello', 2, 3)", T("ell")},
      {"substr('hello', 0)", T("hello")},
      {"substr('hello', 9)", T("")},
      {"substr('hello', 5)", T("o")},
      {"substr('hello', 6)", T("")},
      {"substr('hello', 2, 0)", T("")},
      {"substr('hello', 'x', 2)", T("he")},
      {"substr('hello', missing, 2)", T("he")},
      {"substr('hello', 2, 'x')", T("")},
      {"substr('hello', 4, 100)", T("lo")},
      {"substr('héllo', 2, 2)", T("él")},
      {"substr(missing, 1)", N},
      // numbers
      {"abs(neg)", I(7)},
      {"abs(f)", F(2.5)},
      {"abs(flag)", F(1.0)},
      {"abs('-3.5')", F(3.5)},
      {"abs('x')", N},
      {"round('3.14159', 2)", F(3.14)},
      {"round('2.5')", I(3)},
      {"round(f)", I(-3)},
      {"round(big, m2)", F(1200.0)},
      {"round(big, 'x')", F(1234.0)},
      {"round('x')", N},
      {"floor('2.7')", I(2)},
      {"floor(f)", I(-3)},
      {"ceil(f)", I(-2)},
      {"ceil(flag)", I(1)},
      {"floor(missing)", N},
      {"mod(n, 3)", I(1)},
      {"mod(neg, 3)", I(-1)},
      {"mod(7, 3)", F(1.0)},
      {"mod('7.5', 2)", F(1.5)},
      {"mod('x', 2)", N},
      {"mod(n, 0)", N},
      {"mod(n, zero)", N},
      {"mod('-7.5', 2)", F(-1.5)},
      {"mod(min, neg)", I(-1)},
      {"mod(n, '2.5')", F(2.0)},
      {"mod('7', n)", F(0.0)},
      // times
      {"now()", I(Fixture::kNow)},
      {"age('2023-11-14T22:13:20')", I(0)},
      {"age(n)", I(Fixture::kNow - 7)},
      {"age('soon')", N},
      {"date_trunc('month', '2024-03-15T10:20:30')", T("2024-03-01T00:00:00")},
      {"date_trunc('YEAR', ts)", T("2024-01-01T00:00:00")},
      {"date_trunc('day', ts)", T("2024-03-15T00:00:00")},
      {"date_trunc('hour', ts)", T("2024-03-15T10:00:00")},
      {"date_trunc('minute', ts)", T("2024-03-15T10:20:00")},
      {"date_trunc('week', ts)", N},
      {"date_trunc(missing, ts)", N},
      {"date_trunc('day', 'never')", N},
      {"date_trunc('day', '1969-12-31T23:59:59')", T("1969-12-31T00:00:00")},
      {"date_trunc('minute', '0099-01-02T03:04')", T("0099-01-02T03:04:00")},
      {"extract('epoch', '1970-01-01T00:00:01.999')", I(1)},
      {"extract('epoch', '1969-12-31T23:59:58.5')", I(-1)},
      {"extract('dow', ts)", N},
      {"extract('year', ts)", I(2024)},
      {"extract('month', ts)", I(3)},
      {"extract('day', ts)", I(15)},
      {"extract('hour', ts)", I(10)},
      {"extract('minute', ts)", I(20)},
      {"extract('second', ts)", I(30)},
      {"extract('hour', '1969-12-31T23:00')", I(23)},
      {"extract('day', '1969-12-31T23:00')", I(31)},
      // null handling
      {"nullif('1.0', '1')", N},
      {"nullif('a', 'b')", T("a")},
      {"nullif('a', 'a')", N},
      {"nullif(missing, 'a')", N},
      {"nullif(n, missing)", I(7)},
      {"nullif(n, '7')", N},
      {"nullif(flag, 'true')", N},
      {"ifnull(missing, lang)", T("en")},
      {"ifnull(n, lang)", I(7)},
  };
  // Among the time cases, age(n) reads the Int 7 as a millisecond timestamp, giving kNow - 7.
  // extract('epoch') drops fractions toward zero (1.999 s gives 1, -1.5 s gives -1). date_trunc
  // accepts its unit in any case and still truncates correctly before 1970. nullif compares
  // numerically, so '1.0' equals '1'.
  for (const auto& c : cases) {
    const ScalarValue got = fx.eval(c.expr);
    EXPECT_EQ(got, c.want) << c.expr << " gave " << show(got) << ", want " << show(c.want);
  }
}

// Without a body, "text" reads the metadata entry named "text", and without a score, "score" is
// null. An empty EvalRow has no metadata, so any column there is null, while its id reads as 0.
TEST(ScalarTest, TextAndScoreFallBackToMetadataWithoutTheirSource) {
  const Fixture fx;
  EXPECT_EQ(fx.eval("text", /*with_doc=*/false), T("meta text"));
  EXPECT_EQ(fx.eval("score", true, std::nullopt), N);
  EvalRow empty;
  EXPECT_EQ(eval_expr(parse_expr("lang"), empty, {}, 0), N);
  EXPECT_EQ(eval_expr(parse_expr("id"), empty, {}, 0), I(0));
}

// Whole floats print without a fraction, and -0 prints as "0". Very large and very small values
// print as plain digits, so 1e15 gives "1000000000000000" and 1e-7 gives "0.0000001". Infinities
// and NaN print by name.
TEST(ScalarTest, AsStringAndAsF64) {
  const struct {
    ScalarValue v;
    std::optional<std::string> s;
  } strings[] = {
      {N, std::nullopt},  {T("x"), "x"},        {I(-12), "-12"},     {B(false), "false"},
      {F(3.0), "3"},      {F(-0.0), "0"},       {F(3.25), "3.25"},   {F(1e15), "1000000000000000"},
      {F(999999999999999.0), "999999999999999"}, {F(0.1), "0.1"},   {F(1e-7), "0.0000001"},
      {F(INFINITY), "inf"}, {F(-INFINITY), "-inf"}, {F(NAN), "NaN"},
  };
  for (const auto& c : strings) EXPECT_EQ(c.v.as_string(), c.s) << show(c.v);

  // as_f64 trims spaces but rejects trailing text, reads true as 1, and gives nullopt for null.
  EXPECT_EQ(T(" 2.5 ").as_f64(), 2.5);
  EXPECT_EQ(T("2.5x").as_f64(), std::nullopt);
  EXPECT_EQ(B(true).as_f64(), 1.0);
  EXPECT_EQ(I(-4).as_f64(), -4.0);
  EXPECT_EQ(N.as_f64(), std::nullopt);
}

TEST(ScalarTest, TimestampsAndReturnTypes) {
  // ts_millis takes an Int as milliseconds already and converts a date string, so 1970-01-02
  // becomes 86,400,000 (one day). It refuses a Float and a null.
  EXPECT_EQ(ts_millis(I(-5)), -5);
  EXPECT_EQ(ts_millis(T("1970-01-02")), 86'400'000);
  EXPECT_EQ(ts_millis(F(12.0)), std::nullopt);
  EXPECT_EQ(ts_millis(N), std::nullopt);

  for (const char* f : {"now", "age", "floor", "ceil", "length", "extract"})
    EXPECT_EQ(func_return_type(f), core::ColumnType::Int) << f;
  for (const char* f : {"abs", "mod", "round"}) EXPECT_EQ(func_return_type(f), core::ColumnType::Float) << f;
  for (const char* f : {"lower", "concat", "date_trunc", "nullif", "coalesce"})
    EXPECT_EQ(func_return_type(f), core::ColumnType::Text) << f;
}

// Each call sits at an int64 limit. mod(min, -1) gives 0 instead of overflowing, abs(min) moves to
// Float 2^63, and age of min from clock 5 saturates at max. round(1e300) also saturates, floor of
// NaN gives 0, and substr clamps huge float bounds. An unknown function name gives null.
TEST(ScalarTest, IntegerEdgesDoNotOverflow) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(apply_function("mod", {I(min), I(-1)}, 0), I(0));
  EXPECT_EQ(apply_function("mod", {I(min), I(1)}, 0), I(0));
  EXPECT_EQ(apply_function("abs", {I(min)}, 0), F(9223372036854775808.0));
  EXPECT_EQ(apply_function("age", {I(min)}, 5), I(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(apply_function("round", {F(1e300)}, 0), I(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(apply_function("floor", {T("nan")}, 0), I(0));
  EXPECT_EQ(apply_function("extract", {T("epoch"), I(min)}, 0), I(min / 1000));
  EXPECT_EQ(eval_substr({T("abc"), F(1e300), F(1e300)}), T(""));
  EXPECT_EQ(eval_substr({T("abc"), I(2), F(1e300)}), T("bc"));
  EXPECT_EQ(apply_function("no_such_function", {I(1)}, 0), N);
}

// Full case mapping can change a string's length: ß becomes SS, the ligature becomes FI, and İ
// becomes i plus a combining dot. Σ lowercases to ς only when a letter comes before it and no
// letter follows. Case-ignorable characters such as "." are skipped when looking ahead, so in
// "ΑΣ.Β" a letter still follows Σ.
TEST(UnicodeCaseTest, FullMappingAndFinalSigma) {
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_upper("ﬁ"), "FI");
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("Σ"), "σ");
  EXPECT_EQ(unicode_lower("ΑΣ.Β"), "ασ.β");  // "." is case-ignorable, so Β still follows
  EXPECT_EQ(unicode_lower("ΑΣ Β"), "ας β");
  EXPECT_EQ(unicode_lower("ΑΣΒ"), "ασβ");
  EXPECT_EQ(unicode_upper("ǆ"), "Ǆ");
  EXPECT_EQ(unicode_lower("ǅ"), "ǆ");
  EXPECT_EQ(unicode_lower("ĀĂ"), "āă");
  EXPECT_EQ(unicode_upper("𐐨"), "𐐀");
  // Invalid bytes are kept as they are.
  EXPECT_EQ(unicode_upper(std::string("a\xFF\xC3") + "é"), std::string("A\xFF\xC3") + "É");
  EXPECT_EQ(unicode_lower(std::string("\xFFΣ")), std::string("\xFFσ"));
}

}  // namespace
}  // namespace quelmar::exec
