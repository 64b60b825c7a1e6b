/*
 * Turns search results, fetched documents and aggregation results into one Arrow record batch,
 * handed to Python as an "arrow_array_stream" capsule of the Arrow C stream interface that pyarrow
 * imports. Each public function gathers parallel column names and arrays and ends in
 * export_stream. Numeric columns come straight from their vectors. Text columns go through
 * string_column: it applies a declared type when one is given and usable, and otherwise infers a
 * type from how the values read as JSON, with plain text as the fallback. Builder failures raise
 * through ok_or_raise.
 */
#include "quelmar/sdk/py_arrow.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "quelmar/core/typed_values.h"
#include "quelmar/sdk/py_errors.h"
#include "quelmar/util/numbers.h"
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

// ---- inferred types ----

// One value read as JSON. Null for "" (no value); Text when it is not a JSON number, bool or list.
struct Inferred {
  // The payload that goes with kind: b for Bool, i for Int, d for Float and, as an approximation,
  // for BigInt, list for List; Null and Text carry none, and the raw text stays with the caller.
  enum Kind : uint8_t { Null, Bool, Int, BigInt, Float, List, Text } kind = Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  util::Json list;
};

// JSON's whitespace around a value.
std::string_view json_strip(std::string_view s) {
  // Only JSON's four whitespace characters count; a value padded with a form feed or vertical tab
  // is therefore text.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the JSON number at the start of `t` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), 0 when
// there is none; `integral` tells whether it has neither fraction nor exponent.
size_t json_number_length(std::string_view t, bool& integral) {
  // Examples: "-0.5e3" gives 6 with integral false; "01" gives 1, since a leading zero ends the
  // integer part; "1." and "-" give 0.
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
  // integral is written only once an integer part is found, so on a 0 return the caller's initial
  // value stands.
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
  // An empty value is Null; one made only of whitespace is Text, because this check comes before
  // stripping.
  if (value.empty()) return out;
  out.kind = Inferred::Text;
  const std::string_view t = json_strip(value);
  if (t.empty()) return out;
  if (t == "true" || t == "false") {
    out.kind = Inferred::Bool;
    out.b = t == "true";
    return out;
  }
  // A value starting with '[' is a list or text, never a number; one that does not parse as an
  // array stays Text, as do objects and quoted strings, which nothing below recognises.
  if (t[0] == '[') {
    auto parsed = util::parse_json(t);
    if (parsed.is_ok() && parsed->is_array()) {
      out.kind = Inferred::List;
      out.list = std::move(parsed).value();
    }
    return out;
  }
  bool integral = false;
  // The number must cover the whole stripped text: "12 apples" and "01" stay Text.
  if (json_number_length(t, integral) != t.size()) return out;
  const char* end = t.data() + t.size();
  if (integral) {
    // from_chars takes the minus sign JSON allows; "-0" becomes Int 0.
    const auto [ptr, ec] = std::from_chars(t.data(), end, out.i);
    if (ec == std::errc()) {
      out.kind = Inferred::Int;
      return out;
    }
    // Beyond int64: an int to Python, which no Arrow int64 column holds.
    out.kind = Inferred::BigInt;
    // For example "9223372036854775808", one past INT64_MAX, is BigInt with d near 9.22e18;
    // inferred_array uses d only when the column also holds floats.
    out.d = std::strtod(std::string(t).c_str(), nullptr);
    return out;
  }
  const auto [ptr, ec] = std::from_chars(t.data(), end, out.d);
  // "1e400", for instance, reads as infinity through strtod.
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
  // Empty strings stay empty texts; this builder never appends nulls.
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  for (const std::string& v : values) ok_or_raise(b.Append(v));
  return finish(b);
}

// The element type the lists of a column share, as pyarrow would infer it: bools, ints, floats (ints and
// floats mixed) or strings; absent for anything else (nested lists, objects, mixed kinds).
std::optional<std::shared_ptr<arrow::DataType>> list_element_type(const std::vector<Inferred>& rows) {
  // Nulls inside lists say nothing about the type. An unsigned integer above INT64_MAX matches no
  // branch but the last and leaves the lists untyped.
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
  // Ints and floats count as one kind, and float64 wins when both occur: [1,2] with [0.5] gives
  // float64, while [1] with ["a"], or [true] with [1], gives none. Lists that are empty or hold
  // only nulls give arrow::null().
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
    // Rows of other kinds reach here only as Null (an empty value), because inferred_array takes
    // this path only when lists are the sole kind; they become null lists.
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
      // The first Text value ends inference: the whole column is the raw text.
      case Inferred::Text: return text_array(values);
      case Inferred::Bool: b = true; break;
      case Inferred::Int: i = true; break;
      case Inferred::BigInt: big = true; break;
      case Inferred::Float: f = true; break;
      case Inferred::List: l = true; break;
      case Inferred::Null: break;
    }
  }
  // Null rows do not count; bool, number and list are the kinds. Two mixed, or none at all (every
  // value empty), give text, so an all-empty column reads as empty strings, not nulls.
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
      // BigInt rows give their approximate d here; ["1","2.5",""] becomes 1.0, 2.5, null.
      ok_or_raise(out.Append(r.kind == Inferred::Int ? static_cast<double>(r.i) : r.d));
    }
  }
  return finish(out);
}

template <typename Builder, typename Parse>
ArrayPtr parsed_array(const std::vector<std::string>& values, Builder&& b, Parse&& parse) {
  // The builder is taken by forwarding reference so that the temporary the caller passes lives
  // through the call; an empty optional from parse becomes null.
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
    // A value that is not a JSON list, the empty value included, is a null row.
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
        // A single non-number element gives up on the whole column, and string_column then infers
        // its type from the text.
        return std::nullopt;  // not numbers: typed as the values read
      }
    }
  }
  return finish(b);
}

// Declared types read the text as the segment writer stores it, so a result shows what is stored.
std::optional<ArrayPtr> declared_array(const std::vector<std::string>& values, const std::string& type) {
  // Int and float values are trimmed before parsing; for every declared type a value that does not
  // parse is null.
  if (type == "int") {
    return parsed_array(values, arrow::Int64Builder(), [](const std::string& v) { return util::parse_i64_decimal(util::trim(v)); });
  }
  if (type == "float") {
    return parsed_array(values, arrow::DoubleBuilder(), [](const std::string& v) { return util::parse_f64(util::trim(v)); });
  }
  if (type == "bool") return parsed_array(values, arrow::BooleanBuilder(), core::parse_bool);
  if (type == "date") {
    return parsed_array(values, arrow::Date32Builder(), [](const std::string& v) -> std::optional<int32_t> {
      const auto days = core::parse_date_days(v);
      // Days outside int32, the range of Arrow date32, become null rather than wrapping.
      if (!days || *days < INT32_MIN || *days > INT32_MAX) return std::nullopt;
      return static_cast<int32_t>(*days);
    });
  }
  if (type == "timestamp") {
    return parsed_array(values, arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MILLI), arrow::default_memory_pool()),
                        core::parse_timestamp_millis);
  }
  if (type == "vector") return vector_array(values);
  // An unknown declared type gives nothing, and the column is inferred instead.
  return std::nullopt;
}

using Declared = std::map<std::string, std::string, std::less<>>;

ArrayPtr string_column(const std::string& name, const std::vector<std::string>& values, const Declared& declared) {
  // The declared type is looked up by exact column name; when it yields no array the column is
  // inferred as if undeclared.
  if (auto it = declared.find(name); it != declared.end()) {
    if (auto typed = declared_array(values, it->second)) return *typed;
  }
  return inferred_array(values);
}

ArrayPtr uint_column(const std::string& name, const std::vector<uint64_t>& values) {
  bool fits = true;
  for (uint64_t v : values) fits = fits && v <= static_cast<uint64_t>(INT64_MAX);
  // "id" is always uint64; any other column is int64 unless one value exceeds INT64_MAX, which
  // makes the whole column uint64 so no value turns negative.
  if (name == "id" || !fits) {
    arrow::UInt64Builder b;
    ok_or_raise(b.AppendValues(values));
    return finish(b);
  }
  arrow::Int64Builder b;
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  // UnsafeAppend skips capacity checks and relies on the Reserve above.
  for (uint64_t v : values) b.UnsafeAppend(static_cast<int64_t>(v));
  return finish(b);
}

ArrayPtr float_column(const std::vector<float>& values) {
  arrow::DoubleBuilder b;
  ok_or_raise(b.Reserve(static_cast<int64_t>(values.size())));
  // Float scores are widened to double.
  for (float v : values) b.UnsafeAppend(static_cast<double>(v));
  return finish(b);
}

Declared declared_map(const std::vector<std::pair<std::string, std::string>>& types) {
  // When a name is declared twice, the range constructor keeps the first declaration, since map
  // insertion never overwrites.
  return Declared(types.begin(), types.end());
}

nb::object export_stream(std::vector<std::string> names, std::vector<ArrayPtr> arrays, int64_t rows) {
  arrow::FieldVector fields;
  // names and arrays must be parallel, with each array `rows` long; RecordBatch::Make takes them
  // as given.
  for (size_t c = 0; c < names.size(); ++c) fields.push_back(arrow::field(names[c], arrays[c]->type()));
  auto schema = arrow::schema(std::move(fields));
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(arrays));
  auto reader = ok_or_raise(arrow::RecordBatchReader::Make({batch}, schema));
  // Heap-allocated, because the capsule owns the stream struct from here on.
  auto* stream = new ArrowArrayStream;
  if (auto st = arrow::ExportRecordBatchReader(reader, stream); !st.ok()) {
    delete stream;
    raise_runtime_error("exporting Arrow results: " + st.ToString());
  }
  // The capsule name is the one the Arrow PyCapsule interface expects; the destructor runs when
  // Python frees the capsule.
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", [](PyObject* cap) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap, "arrow_array_stream"));
    if (s == nullptr) {
      // A capsule destructor cannot raise, so the error a failed lookup sets is cleared.
      PyErr_Clear();
      return;
    }
    // A consumer that imported the stream has moved it out and left release null.
    if (s->release != nullptr) s->release(s);
    delete s;
  });
  // When no capsule can be made, the exported stream is released and freed here, and the Python
  // error already set is thrown.
  if (capsule == nullptr) {
    stream->release(stream);
    delete stream;
    throw nb::python_error();
  }
  // steal takes over the new reference without adding one.
  return nb::steal(capsule);
}

}  // namespace

namespace {

using Documents = std::vector<std::optional<core::StoredDoc>>;

// The text of each document; null for a row whose document is gone.
ArrayPtr document_texts(const Documents& docs) {
  arrow::StringBuilder b;
  for (const auto& d : docs) ok_or_raise(d ? b.Append(d->text) : b.AppendNull());
  return finish(b);
}

// One metadata field over the documents, typed as its declaration says or as its values read; null where a
// document lacks the field.
ArrayPtr document_field(const Documents& docs, const std::string& name, const Declared& declared) {
  std::vector<std::string> values;
  std::vector<bool> present;
  values.reserve(docs.size());
  for (const auto& d : docs) {
    // A missing document or field leaves "" in values and false in present, so the typed column
    // can be corrected afterwards.
    const auto it = d ? d->metadata.find(name) : core::Metadata::const_iterator();
    const bool has = d && it != d->metadata.end();
    values.push_back(has ? it->second : std::string());
    present.push_back(has);
  }
  ArrayPtr typed = string_column(name, values, declared);
  // Non-text columns are returned as built, as is a text column whose every row has the field.
  if (typed->type_id() != arrow::Type::STRING || typed->null_count() > 0 ||
      std::all_of(present.begin(), present.end(), [](bool p) { return p; }))
    return typed;
  // A text column marks a missing field as null, not as an empty text.
  arrow::StringBuilder b;
  for (size_t i = 0; i < values.size(); ++i) ok_or_raise(present[i] ? b.Append(values[i]) : b.AppendNull());
  return finish(b);
}

// The metadata fields the documents hold: the declared ones in declaration order, then the others by name.
// Names that the fixed columns take are left out.
std::vector<std::string> document_fields(const Documents& docs, const std::vector<std::pair<std::string, std::string>>& declared,
                                         const std::set<std::string, std::less<>>& taken) {
  std::vector<std::string> out;
  // seen starts with the fixed column names, so a declaration or field with one of those names
  // never becomes a second column, and a name declared twice appears once.
  std::set<std::string, std::less<>> seen(taken);
  // Declared fields are listed even when no document holds them.
  for (const auto& [name, type] : declared)
    if (seen.insert(name).second) out.push_back(name);
  // Undeclared names come from every present document in std::set order, so the column order does
  // not depend on document order.
  std::set<std::string> rest;
  for (const auto& d : docs)
    if (d)
      for (const auto& [name, value] : d->metadata)
        if (!seen.count(name)) rest.insert(name);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

std::vector<std::string> search_result_columns(const PySearchResults& r) {
  std::vector<std::string> names;
  if (r.has_documents) {
    names.push_back("text");
    // The fixed names are excluded so that metadata fields with those names never duplicate a
    // column.
    const auto fields = document_fields(r.documents, r.declared_types, {"id", "score", "text", "snippet"});
    names.insert(names.end(), fields.begin(), fields.end());
  }
  // snippet comes last, and also when documents are not included.
  if (r.highlight) names.push_back("snippet");
  return names;
}

nb::object search_results_stream(const PySearchResults& r) {
  std::vector<std::string> names;
  std::vector<ArrayPtr> arrays;
  // Without precomputed columns, id and score always lead, and the other columns come from the
  // caller's selection or the default list; rows are counted by candidate ids.
  if (r.columns.empty()) {
    names = {"id", "score"};
    arrays = {uint_column("id", r.candidates.ids), float_column(r.candidates.scores)};
    const Declared declared = declared_map(r.declared_types);
    for (const std::string& name : r.selected ? *r.selected : search_result_columns(r)) {
      // Skipped because id and score are already the first two columns.
      if (name == "id" || name == "score") continue;
      names.push_back(name);
      if (name == "text") {
        arrays.push_back(document_texts(r.documents));
      } else if (name == "snippet") {
        arrays.push_back(text_array(r.snippets));
      } else {
        arrays.push_back(document_field(r.documents, name, declared));
      }
    }
    return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(r.candidates.ids.size()));
  }
  const Declared declared = declared_map(r.declared_types);
  // Precomputed columns are typed by their variant: uint64 vectors through uint_column, floats
  // widened to double, strings typed by declaration or inference.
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
  // row_count gives the batch length here.
  return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(r.row_count()));
}

nb::object documents_stream(const std::vector<core::DocId>& ids, const Documents& docs,
                            const std::vector<std::pair<std::string, std::string>>& declared_types,
                            std::vector<std::string>& fields) {
  const Declared declared = declared_map(declared_types);
  std::vector<std::string> names = {"id", "text"};
  std::vector<ArrayPtr> arrays = {uint_column("id", ids), document_texts(docs)};
  // fields hands back to the caller the metadata field names, in column order after id and text.
  fields = document_fields(docs, declared_types, {"id", "text"});
  for (const std::string& name : fields) {
    names.push_back(name);
    arrays.push_back(document_field(docs, name, declared));
  }
  return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(ids.size()));
}

nb::object analytics_results_stream(const PyAnalyticsResults& r) {
  const Declared declared = declared_map(r.declared_types);
  const size_t rows = r.group_keys.size();
  std::vector<std::string> names;
  std::vector<ArrayPtr> arrays;
  // One column of key strings per grouping column, typed the same way as document fields.
  const std::vector<std::vector<std::string>> keys = group_key_columns(r);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Without grouping columns the key column is named "_all".
    names.push_back(r.group_columns.empty() ? std::string("_all") : r.group_columns[i]);
    arrays.push_back(string_column(names.back(), keys[i], declared));
  }
  for (size_t a = 0; a < r.agg_names.size(); ++a) {
    arrow::DoubleBuilder b;
    for (size_t row = 0; row < rows; ++row) {
      // A row with fewer values than there are aggregates gets null in the missing places, and
      // rows beyond the end of values are all null.
      const bool has = row < r.values.size() && a < r.values[row].size();
      ok_or_raise(has ? b.Append(r.values[row][a]) : b.AppendNull());
    }
    names.push_back(r.agg_names[a]);
    arrays.push_back(finish(b));
  }
  // The row count is the number of group keys.
  return export_stream(std::move(names), std::move(arrays), static_cast<int64_t>(rows));
}

}  // namespace quelmar::sdk
