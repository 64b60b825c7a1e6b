#include "quelmar/sdk/py_arrow.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "quelmar/sdk/py_errors.h"
#include "quelmar/util/json.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Builder failures are allocation failures: they surface as MemoryError-like RuntimeErrors.
template <typename T>
T ok_or_raise(arrow::Result<T> r) {
  if (!r.ok()) raise_runtime_error("building Arrow results: " + r.status().ToString());
  return std::move(r).ValueOrDie();
}
void ok_or_raise(const arrow::Status& st) {
  if (!st.ok()) raise_runtime_error("building Arrow results: " + st.ToString());
}

template <typename Builder>
ArrayPtr finish(Builder& b) {
  return ok_or_raise(b.Finish());
}

std::string_view strip(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- declared types: a value that does not read as the type is null ----

// Decimal digits with an optional sign; underscores may separate digits, as Python's int() allows.
std::optional<int64_t> parse_int(std::string_view text) {
  std::string_view t = strip(text);
  if (!t.empty() && t.find('_') == std::string_view::npos) {
    const char* begin = t.data() + (t[0] == '+' && t.size() > 1 && t[1] != '-' ? 1 : 0);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  }
  std::string digits;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) digits.push_back(t[i++]);
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!last_digit) return std::nullopt;
  const char* begin = digits.data() + (digits[0] == '+' ? 1 : 0);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  const std::string t(strip(text));
  if (t.empty() || t.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hex floats
  const std::string l = lower(t);
  const std::string_view body = std::string_view(l).substr(l[0] == '+' || l[0] == '-' ? 1 : 0);
  if (body == "inf" || body == "infinity") return l[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view text) {
  const std::string t = lower(strip(text));
  if (t == "1" || t == "t" || t == "y" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return false;
  return std::nullopt;
}

std::optional<int> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" or "YYYY/MM/DD" at the start (what follows is the time of a timestamp).
std::optional<int32_t> parse_date(std::string_view text) {
  const std::string_view t = strip(text).substr(0, 10);
  if (t.size() != 10 || (t[4] != '-' && t[4] != '/') || t[7] != t[4]) return std::nullopt;
  const auto y = digits_value(t.substr(0, 4)), m = digits_value(t.substr(5, 2)), d = digits_value(t.substr(8, 2));
  if (!y || !m || !d || *y < 1 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*m - 1] + (*m == 2 && leap ? 1 : 0)) return std::nullopt;
  return static_cast<int32_t>(days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)));
}

// Milliseconds since the epoch: a date, optionally followed by "T" or " " and hh:mm[:ss[.fff]].
std::optional<int64_t> parse_timestamp(std::string_view text) {
  const std::string_view t = strip(text);
  const auto day = parse_date(t);
  if (!day) return std::nullopt;
  const int64_t base = int64_t{*day} * 86400000;
  if (t.size() < 11) return base;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view rest = t.substr(11);;) {
    const size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  const auto hour = digits_value(parts[0]), minute = digits_value(parts[1]);
  int seconds = 0, millis = 0;
  if (parts.size() > 2) {
    const size_t dot = parts[2].find('.');
    const auto sec = digits_value(parts[2].substr(0, dot));
    if (!sec) return std::nullopt;
    seconds = *sec;
    if (dot != std::string_view::npos && dot + 1 < parts[2].size()) {
      std::string frac(parts[2].substr(dot + 1, 3));
      frac.resize(3, '0');
      const auto ms = digits_value(frac);
      if (!ms) return std::nullopt;
      millis = *ms;
    }
  }
  if (!hour || !minute || *hour > 23 || *minute > 59 || seconds > 60) return std::nullopt;
  return base + ((int64_t{*hour} * 60 + *minute) * 60 + seconds) * 1000 + millis;
}

// ---- inferred types ----

// One value read as JSON. Null for "" (no value); Text when it is not a JSON number, bool or list.
struct Inferred {
  enum Kind : uint8_t { Null, Bool, Int, BigInt, Float, List, Text } kind = Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  util::Json list;
};

// JSON's whitespace around a value.
std::string_view json_strip(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the JSON number at the start of `t` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), 0 when
// there is none; `integral` tells whether it has neither fraction nor exponent.
size_t json_number_length(std::string_view t, bool& integral) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  integral = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
    integral = false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return 0;
    integral = false;
  }
  return i;
}

// Scalars are recognised by hand (a column of 100,000 numbers must not cost a JSON parse each); lists go
// through the JSON parser.
Inferred infer(const std::string& value) {
  Inferred out;
  if (value.empty()) return out;
  out.kind = Inferred::Text;
  const std::string_view t = json_strip(value);
  if (t.empty()) return out;
  if (t == "true" || t == "false") {
    out.kind = Inferred::Bool;
    out.b = t == "true";
    return out;
  }
  if (t[0] == '[') {
    auto parsed = util::parse_json(t);
    if (parsed.is_ok() && parsed->is_array()) {
      out.kind = Inferred::List;
      out.list = std::move(parsed).value();
    }
    return out;
  }
  bool integral = false;
  if (json_number_length(t, integral) != t.size()) return out;
  const char* end = t.data() + t.size();
  if (integral) {
    const auto [ptr, ec] = std::from_chars(t.data(), end, out.i);
    if (ec == std::errc()) {
      out.kind = Inferred::Int;
      return out;
    }
    // Beyond int64: an int to Python, which no Arrow int64 column holds.
    out.kind = Inferred::BigInt;
    out.d = std::strtod(std::string(t).c_str(), nullptr);
    return out;
  }
  const auto [ptr, ec] = std::from_chars(t.data(), end, out.d);
  if (ec == std::errc::result_out_of_range) {
    out.d = std::strtod(std::string(t).c_str(), nullptr);  // ±inf or a denormal/zero, as Python reads it
  } else if (ec != std::errc()) {
    return out;
  }
  out.kind = Inferred::Float;
  return out;
}

ArrayPtr text_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  for (const std::string& v : values) ok_or_raise(b.Append(v));
  return finish(b);
}

// The element type the lists of a column share, as pyarrow would infer it: bools, ints, floats (ints and
// floats mixed) or strings; absent for anything else (nested lists, objects, mixed kinds).
std::optional<std::shared_ptr<arrow::DataType>> list_element_type(const std::vector<Inferred>& rows) {
  bool b = false, i = false, f = false, s = false;
  for (const Inferred& r : rows) {
    if (r.kind != Inferred::List) continue;
    for (const util::Json& e : r.list) {
      if (e.is_null()) continue;
      if (e.is_boolean()) b = true;
      else if (e.is_number_integer() && !(e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) i = true;
      else if (e.is_number_float()) f = true;
      else if (e.is_string()) s = true;
      else return std::nullopt;
    }
  }
  const int kinds = int{b} + int{s} + int{i || f};
  if (kinds > 1) return std::nullopt;
  if (b) return arrow::boolean();
  if (s) return arrow::utf8();
  if (f) return arrow::float64();
  if (i) return arrow::int64();
  return arrow::null();
}

ArrayPtr list_array(const std::vector<Inferred>& rows, const std::shared_ptr<arrow::DataType>& element) {
  std::unique_ptr<arrow::ArrayBuilder> values;
  ok_or_raise(arrow::MakeBuilder(arrow::default_memory_pool(), element, &values));
  arrow::ListBuilder b(arrow::default_memory_pool(), std::shared_ptr<arrow::ArrayBuilder>(std::move(values)));
  arrow::ArrayBuilder* vb = b.value_builder();
  for (const Inferred& r : rows) {
    if (r.kind != Inferred::List) {
      ok_or_raise(b.AppendNull());
      continue;
    }
    ok_or_raise(b.Append());
    for (const util::Json& e : r.list) {
      if (e.is_null()) {
        ok_or_raise(vb->AppendNull());
      } else if (element->id() == arrow::Type::BOOL) {
        ok_or_raise(static_cast<arrow::BooleanBuilder*>(vb)->Append(e.get<bool>()));
      } else if (element->id() == arrow::Type::INT64) {
        ok_or_raise(static_cast<arrow::Int64Builder*>(vb)->Append(e.get<int64_t>()));
      } else if (element->id() == arrow::Type::DOUBLE) {
        ok_or_raise(static_cast<arrow::DoubleBuilder*>(vb)->Append(e.get<double>()));
      } else {
        ok_or_raise(static_cast<arrow::StringBuilder*>(vb)->Append(e.get<std::string>()));
      }
    }
  }
  return finish(b);
}

ArrayPtr inferred_array(const std::vector<std::string>& values) {
  std::vector<Inferred> rows;
  rows.reserve(values.size());
  bool b = false, i = false, big = false, f = false, l = false;
  for (const std::string& v : values) {
    rows.push_back(infer(v));
    switch (rows.back().kind) {
      case Inferred::Text: return text_array(values);
      case Inferred::Bool: b = true; break;
      case Inferred::Int: i = true; break;
      case Inferred::BigInt: big = true; break;
      case Inferred::Float: f = true; break;
      case Inferred::List: l = true; break;
      case Inferred::Null: break;
    }
  }
  const int kinds = int{b} + int{i || big || f} + int{l};
  if (kinds != 1) return text_array(values);
  if (b) {
    arrow::BooleanBuilder out;
    for (const Inferred& r : rows) ok_or_raise(r.kind == Inferred::Null ? out.AppendNull() : out.Append(r.b));
    return finish(out);
  }
  if (l) {
    const auto element = list_element_type(rows);
    return element ? list_array(rows, *element) : text_array(values);
  }
  if (!f) {
    if (big) return text_array(values);  // an int beyond int64
    arrow::Int64Builder out;
    for (const Inferred& r : rows) ok_or_raise(r.kind == Inferred::Null ? out.AppendNull() : out.Append(r.i));
    return finish(out);
  }
  arrow::DoubleBuilder out;
  for (const Inferred& r : rows) {
    if (r.kind == Inferred::Null) {
      ok_or_raise(out.AppendNull());
    } else {
      ok_or_raise(out.Append(r.kind == Inferred::Int ? static_cast<double>(r.i) : r.d));
    }
  }
  return finish(out);
}

template <typename Builder, typename Parse>
ArrayPtr parsed_array(const std::vector<std::string>& values, Builder&& b, Parse&& parse) {
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  for (const std::string& v : values) {
    const auto x = parse(v);
    ok_or_raise(x ? b.Append(*x) : b.AppendNull());
  }
  return finish(b);
}

// A declared "vector" column: lists of float32; a value that is not a JSON list of numbers is null.
std::optional<ArrayPtr> vector_array(const std::vector<std::string>& values) {
  arrow::ListBuilder b(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>());
  auto* vb = static_cast<arrow::FloatBuilder*>(b.value_builder());
  for (const std::string& v : values) {
    auto j = util::parse_json(v);
    if (!j.is_ok() || !j->is_array()) {
      ok_or_raise(b.AppendNull());
      continue;
    }
    ok_or_raise(b.Append());
    for (const util::Json& e : *j) {
      if (e.is_null()) {
        ok_or_raise(vb->AppendNull());
      } else if (e.is_number()) {
        ok_or_raise(vb->Append(static_cast<float>(e.get<double>())));
      } else {
        return std::nullopt;  // not numbers: typed as the values read
      }
    }
  }
  return finish(b);
}

std::optional<ArrayPtr> declared_array(const std::vector<std::string>& values, const std::string& type) {
  if (type == "int") return parsed_array(values, arrow::Int64Builder(), parse_int);
  if (type == "float") return parsed_array(values, arrow::DoubleBuilder(), parse_float);
  if (type == "bool") return parsed_array(values, arrow::BooleanBuilder(), parse_bool);
  if (type == "date") return parsed_array(values, arrow::Date32Builder(), parse_date);
  if (type == "timestamp") {
    return parsed_array(values, arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MILLI), arrow::default_memory_pool()),
                        parse_timestamp);
  }
  if (type == "vector") return vector_array(values);
  return std::nullopt;
}

using Declared = std::map<std::string, std::string, std::less<>>;

ArrayPtr string_column(const std::string& name, const std::vector<std::string>& values, const Declared& declared) {
  if (auto it = declared.find(name); it != declared.end()) {
    if (auto typed = declared_array(values, it->second)) return *typed;
  }
  return inferred_array(values);
}

ArrayPtr uint_column(const std::string& name, const std::vector<uint64_t>& values) {
  bool fits = true;
  for (uint64_t v : values) fits = fits && v <= static_cast<uint64_t>(INT64_MAX);
  if (name == "id" || !fits) {
    arrow::UInt64Builder b;
    ok_or_raise(b.AppendValues(values));
    return finish(b);
  }
  arrow::Int64Builder b;
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  for (uint64_t v : values) b.UnsafeAppend(static_cast<int64_t>(v));
  return finish(b);
}

ArrayPtr float_column(const std::vector<float>& values) {
  arrow::DoubleBuilder b;
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  for (float v : values) b.UnsafeAppend(static_cast<double>(v));
  return finish(b);
}

Declared declared_map(const std::vector<std::pair<std::string, std::string>>& types) {
  return Declared(types.begin(), types.end());
}

nb::object export_stream(std::vector<std::string> names, std::vector<ArrayPtr> arrays, int64_t rows) {
  arrow::FieldVector fields;
  for (size_t c = 0; c < names.size(); ++c) fields.push_back(arrow::field(names[c], arrays[c]->type()));
  auto schema = arrow::schema(std::move(fields));
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(arrays));
  auto reader = ok_or_raise(arrow::RecordBatchReader::Make({batch}, schema));
  auto* stream = new ArrowArrayStream;
  if (auto st = arrow::ExportRecordBatchReader(reader, stream); !st.ok()) {
    delete stream;
    raise_runtime_error("exporting Arrow results: " + st.ToString());
  }
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", [](PyObject* cap) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap, "arrow_array_stream"));
    if (s == nullptr) {
      PyErr_Clear();
      return;
    }
    // A consumer that imported the stream has moved it out and left release null.
    if (s->release != nullptr) s->release(s);
    delete s;
  });
  if (capsule == nullptr) {
    stream->release(stream);
    delete stream;
    throw nb::python_error();
  }
  return nb::steal(capsule);
}

}  // namespace

nb::object search_results_stream(const PySearchResults& r) {
  std::vector<std::string> names;
  std::vector<ArrayPtr> arrays;
  if (r.columns.empty()) {
    names = {"id", "score"};
    arrays = {uint_column("id", r.candidates.ids), float_column(r.candidates.scores)};
    return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(r.candidates.ids.size()));
  }
  const Declared declared = declared_map(r.declared_types);
  for (const ResultColumn& c : r.columns) {
    names.push_back(c.name);
    arrays.push_back(std::visit(
        [&](const auto& values) -> ArrayPtr {
          using V = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<V, std::vector<uint64_t>>) {
            return uint_column(c.name, values);
          } else if constexpr (std::is_same_v<V, std::vector<float>>) {
            return float_column(values);
          } else {
            return string_column(c.name, values, declared);
          }
        },
        c.values));
  }
  return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(r.row_count()));
}

nb::object analytics_results_stream(const PyAnalyticsResults& r) {
  const Declared declared = declared_map(r.declared_types);
  const size_t rows = r.group_keys.size();
  std::vector<std::string> names;
  std::vector<ArrayPtr> arrays;
  const std::vector<std::vector<std::string>> keys = group_key_columns(r);
  for (size_t i = 0; i < keys.size(); ++i) {
    names.push_back(r.group_columns.empty() ? std::string("_all") : r.group_columns[i]);
    arrays.push_back(string_column(names.back(), keys[i], declared));
  }
  for (size_t a = 0; a < r.agg_names.size(); ++a) {
    arrow::DoubleBuilder b;
    for (size_t row = 0; row < rows; ++row) {
      const bool has = row < r.values.size() && a < r.values[row].size();
      ok_or_raise(has ? b.Append(r.values[row][a]) : b.AppendNull());
    }
    names.push_back(r.agg_names[a]);
    arrays.push_back(finish(b));
  }
  return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(rows));
}

}  // namespace quelmar::sdk
