// Documents ⇄ record batches: metadata split into typed columns and a JSON column on writing, rebuilt on
// reading.
#include <algorithm>
#include <limits>

#include "quelmar/core/typed_values.h"
#include "quelmar/storage/segment_arrow.h"
#include "quelmar/storage/segment_rows.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/json.h"
#include "quelmar/util/json_read.h"
#include "quelmar/util/numbers.h"

namespace quelmar::storage {
namespace {

using util::Result;

// Turns a failed Arrow status into an error result holding its display text and returns it from
// the enclosing function; the do/while(0) wrapper makes the macro one statement, so it can take a
// conditional expression such as the one that appends either a value or a null.
#define QM_ARROW_OK(expr)                                     \
  do {                                                        \
    ::arrow::Status _qm_st = (expr);                          \
    if (!_qm_st.ok()) return util::err(arrow_error(_qm_st)); \
  } while (0)

// A vector value: a JSON array of numbers, else comma-separated floats with the unparsable ones skipped.
std::vector<float> parse_vector_value(std::string_view value) {
  // Example: "[1, 2.5]" parses as JSON and gives {1, 2.5}; "1, x, 3" is not JSON, so it is split
  // on commas and gives {1, 3}.
  std::vector<float> out;
  auto j = util::parse_json(value);
  if (j.is_ok() && j->is_array()) {
    bool numbers = true;
    for (const util::Json& e : *j) {
      if (!e.is_number()) {
        numbers = false;
        break;
      }
      out.push_back(static_cast<float>(e.get<double>()));
    }
    if (numbers) return out;
    // An array holding a non-number may already have pushed the numbers before it; they are
    // dropped so that the comma path starts from an empty vector.
    out.clear();
  }
  size_t pos = 0;
  // The "<=" makes the piece after the last comma count too: for "1,2" the pieces are "1" (pos 0,
  // comma 1) and "2" (pos 2, comma 3), then pos becomes 4 and the loop ends; a trailing comma
  // yields one empty piece at pos == size.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    if (auto f = util::parse_f32(util::trim(value.substr(pos, comma - pos)))) out.push_back(*f);
    pos = comma + 1;
  }
  return out;
}

// Builds one Arrow array for column `name`, one slot per document, from the typed halves of the
// split metadata; a value that is missing or does not parse as the column's type becomes a null
// (or an empty list for vectors) instead of failing the batch.
Result<std::shared_ptr<arrow::Array>> build_typed_column(core::ColumnType type, const std::string& name,
                                                         const std::vector<std::pair<Metadata, Metadata>>& split) {
  // The typed halves are keyed by lower-cased names, so `name` is found only when it is written in
  // lower case.
  auto value_of = [&](size_t i) -> const std::string* {
    auto it = split[i].first.find(name);
    return it == split[i].first.end() ? nullptr : &it->second;
  };
  std::shared_ptr<arrow::Array> out;
  const size_t n = split.size();
  switch (type) {
    case core::ColumnType::Int: {
      arrow::Int64Builder b;
      // The reservation of exactly n slots is what makes the UnsafeAppend calls below, which skip
      // capacity checks, valid for the n rows.
      QM_ARROW_OK(b.Reserve(static_cast<int64_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        auto parsed = v ? util::parse_i64_decimal(util::trim(*v)) : std::nullopt;
        parsed ? b.UnsafeAppend(*parsed) : b.UnsafeAppendNull();
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Float: {
      arrow::DoubleBuilder b;
      QM_ARROW_OK(b.Reserve(static_cast<int64_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        auto parsed = v ? util::parse_f64(util::trim(*v)) : std::nullopt;
        parsed ? b.UnsafeAppend(*parsed) : b.UnsafeAppendNull();
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Bool: {
      arrow::BooleanBuilder b;
      QM_ARROW_OK(b.Reserve(static_cast<int64_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        auto parsed = v ? core::parse_bool(*v) : std::nullopt;
        parsed ? b.UnsafeAppend(*parsed) : b.UnsafeAppendNull();
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Date: {
      arrow::Date32Builder b;
      QM_ARROW_OK(b.Reserve(static_cast<int64_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        auto parsed = v ? core::parse_date_days(*v) : std::nullopt;
        // Days outside the int32 range of Date32 are stored as null instead of being narrowed to a
        // wrong date.
        if (parsed && *parsed >= std::numeric_limits<int32_t>::min() && *parsed <= std::numeric_limits<int32_t>::max()) {
          b.UnsafeAppend(static_cast<int32_t>(*parsed));
        } else {
          b.UnsafeAppendNull();
        }
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Timestamp: {
      // The millisecond unit is given explicitly so the array matches both the schema field and
      // the check in arrow_type_matches.
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MILLI), arrow::default_memory_pool());
      QM_ARROW_OK(b.Reserve(static_cast<int64_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        auto parsed = v ? core::parse_timestamp_millis(*v) : std::nullopt;
        parsed ? b.UnsafeAppend(*parsed) : b.UnsafeAppendNull();
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Vector: {
      auto values = std::make_shared<arrow::FloatBuilder>();
      // The list type comes from arrow_type_for, so the built array's type (child name and float
      // type) equals the schema field's and passes the type check in docs_to_batch.
      arrow::ListBuilder b(arrow::default_memory_pool(), values, arrow_type_for(core::ColumnType::Vector));
      for (size_t i = 0; i < n; ++i) {
        // A list slot is opened for every row before its value is looked at, so a row without the
        // value, or with nothing parsable, holds an empty list, not a null.
        QM_ARROW_OK(b.Append());
        if (const std::string* v = value_of(i)) {
          const std::vector<float> floats = parse_vector_value(*v);
          QM_ARROW_OK(values->AppendValues(floats.data(), static_cast<int64_t>(floats.size())));
        }
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid: {
      // No Reserve here, so the checked Append calls are used.
      arrow::StringBuilder b;
      for (size_t i = 0; i < n; ++i) {
        const std::string* v = value_of(i);
        QM_ARROW_OK(v ? b.Append(*v) : b.AppendNull());
      }
      QM_ARROW_OK(b.Finish(&out));
      break;
    }
  }
  return out;
}

// The JSON must be an object whose values are all strings: {"a":"1"} gives a → "1", while {"a":1}
// fails the whole row with a type error.
Result<Metadata> parse_metadata_json(std::string_view text) {
  QM_ASSIGN_OR_RETURN(util::Json j, util::parse_json(text));
  if (!j.is_object()) return util::json_read::invalid_type(j, "an object");
  Metadata out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return util::json_read::invalid_type(it.value(), "a string");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// A typed column of a file is decoded only when its Arrow type agrees with the declared type;
// RowDecoder::make skips a column that does not match instead of failing.
bool arrow_type_matches(core::ColumnType type, const arrow::DataType& t) {
  switch (type) {
    case core::ColumnType::Int:
      return t.id() == arrow::Type::INT64;
    case core::ColumnType::Float:
      return t.id() == arrow::Type::DOUBLE;
    case core::ColumnType::Bool:
      return t.id() == arrow::Type::BOOL;
    case core::ColumnType::Date:
      return t.id() == arrow::Type::DATE32;
    case core::ColumnType::Timestamp:
      return t.id() == arrow::Type::TIMESTAMP &&
             static_cast<const arrow::TimestampType&>(t).unit() == arrow::TimeUnit::MILLI;
    case core::ColumnType::Vector:
      return t.id() == arrow::Type::LIST &&
             static_cast<const arrow::ListType&>(t).value_type()->id() == arrow::Type::FLOAT;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return t.id() == arrow::Type::STRING;
  }
  return false;
}

// Renders one row of a float list as a compact JSON array, using the list's offsets into its
// shared child array; a later write reads this text back through the JSON path of
// parse_vector_value.
std::string render_float_list(const arrow::ListArray& list, int64_t row) {
  const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
  util::Json arr = util::Json::array();
  const int64_t begin = list.value_offset(row);
  const int64_t end = begin + list.value_length(row);
  for (int64_t k = begin; k < end; ++k) arr.push_back(util::json_f32(values.Value(k)));
  return util::dump_compact(arr);
}

}  // namespace

// A key is typed when its lower-cased form equals a column name: with a column "price",
// {"Price":"3","Note":"x"} gives ({"price":"3"}, {"Note":"x"}); if two keys differ only in case,
// both land on "price" and the one visited last wins, while untyped keys keep their spelling.
std::pair<Metadata, Metadata> split_metadata_for_write(const Metadata& metadata, const core::TypedColumns& types) {
  std::pair<Metadata, Metadata> out;
  for (const auto& [key, value] : metadata) {
    std::string lower = util::lower_ascii(key);
    bool typed = false;
    for (const auto& [name, spec] : types) {
      if (name == lower) {
        typed = true;
        break;
      }
    }
    if (typed) {
      out.first[std::move(lower)] = value;
    } else {
      out.second.emplace(key, value);
    }
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> docs_to_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                          const core::TypedColumns& column_types,
                                                          const std::vector<ColumnarDoc>& docs) {
  // The sorted copy is used both for splitting and for looking up a field's type, so of duplicate
  // names the first declared one decides.
  const core::TypedColumns types = sorted_column_types(column_types);
  std::vector<std::pair<Metadata, Metadata>> split;
  split.reserve(docs.size());
  for (const ColumnarDoc& d : docs) split.push_back(split_metadata_for_write(d.metadata, types));
  const auto n = static_cast<int64_t>(docs.size());

  std::vector<std::shared_ptr<arrow::Array>> columns;
  // Columns are built in the schema's field order and chosen by field name, so the same code
  // serves the legacy layout and the typed one.
  for (const auto& field : schema->fields()) {
    const std::string& name = field->name();
    std::shared_ptr<arrow::Array> col;
    if (name == "id") {
      arrow::UInt64Builder b;
      QM_ARROW_OK(b.Reserve(n));
      for (const ColumnarDoc& d : docs) b.UnsafeAppend(d.id);
      QM_ARROW_OK(b.Finish(&col));
    } else if (name == "text") {
      arrow::StringBuilder b;
      QM_ARROW_OK(b.Reserve(n));
      // Reserve on a string builder counts slots, not character bytes, so the checked Append is
      // still needed.
      for (const ColumnarDoc& d : docs) QM_ARROW_OK(b.Append(d.text));
      QM_ARROW_OK(b.Finish(&col));
    } else if (name == "metadata_json") {
      arrow::StringBuilder b;
      for (const auto& s : split) {
        // A row with no untyped metadata gets a null rather than "{}".
        if (s.second.empty()) {
          QM_ARROW_OK(b.AppendNull());
          continue;
        }
        util::Json obj = util::Json::object();
        for (const auto& [k, v] : s.second) obj[k] = v;
        QM_ARROW_OK(b.Append(util::dump_compact(obj)));
      }
      QM_ARROW_OK(b.Finish(&col));
    } else if (name == "embedding") {
      auto values = std::make_shared<arrow::FloatBuilder>();
      arrow::ListBuilder b(arrow::default_memory_pool(), values, field->type());
      // When no document has an embedding the whole column is null; once any does, every row gets
      // a list slot, so with three docs of which only the second has one the column is [[], [v…],
      // []], and the others read back as empty vectors rather than none.
      bool any = false;
      for (const ColumnarDoc& d : docs) any |= d.embedding.has_value();
      for (const ColumnarDoc& d : docs) {
        if (!any) {
          QM_ARROW_OK(b.AppendNull());
          continue;
        }
        QM_ARROW_OK(b.Append());
        if (d.embedding) {
          QM_ARROW_OK(values->AppendValues(d.embedding->data(), static_cast<int64_t>(d.embedding->size())));
        }
      }
      QM_ARROW_OK(b.Finish(&col));
    } else {
      // A schema field that is neither a fixed field nor among the types is filled with nulls of
      // the field's own type.
      auto spec = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == name; });
      if (spec != types.end()) {
        QM_ASSIGN_OR_RETURN(col, build_typed_column(spec->second.base, name, split));
      } else {
        auto nulls = arrow::MakeArrayOfNull(field->type(), n);
        if (!nulls.ok()) return util::err(arrow_error(nulls.status()));
        col = *nulls;
      }
    }
    // Each built column must have exactly its field's type; a mismatch is reported with both types
    // instead of being handed to RecordBatch::Make.
    if (!col->type()->Equals(*field->type())) {
      auto cast_type = col->type()->ToString();
      return util::err("column '" + name + "' built as " + cast_type + ", schema has " + field->type()->ToString());
    }
    columns.push_back(std::move(col));
  }
  return arrow::RecordBatch::Make(schema, n, std::move(columns));
}

// ---- reading ----

Result<RowDecoder> RowDecoder::make(const arrow::RecordBatch& batch, const core::TypedColumns& types, bool legacy,
                                    bool want_text) {
  // The id column is required and must be UInt64; text is required only when asked for;
  // metadata_json is taken as found and checked per row in metadata(); an embedding column that is
  // not a list of floats is ignored, so embedding() yields none.
  RowDecoder d;
  d.num_rows_ = batch.num_rows();
  d.legacy_ = legacy;
  auto id_col = batch.GetColumnByName("id");
  if (!id_col) return util::err("missing id column");
  if (id_col->type_id() != arrow::Type::UINT64) return util::err("id type");
  d.ids_ = std::static_pointer_cast<arrow::UInt64Array>(id_col);
  if (want_text) {
    auto text_col = batch.GetColumnByName("text");
    if (!text_col) return util::err("missing text column");
    if (text_col->type_id() != arrow::Type::STRING) return util::err("text type");
    d.texts_ = std::static_pointer_cast<arrow::StringArray>(text_col);
  }
  d.metadata_json_ = batch.GetColumnByName("metadata_json");
  if (auto emb = batch.GetColumnByName("embedding"); emb && emb->type_id() == arrow::Type::LIST &&
      static_cast<const arrow::ListType&>(*emb->type()).value_type()->id() == arrow::Type::FLOAT) {
    d.embeddings_ = std::static_pointer_cast<arrow::ListArray>(emb);
  }
  // Legacy files hold no typed columns, so only non-legacy batches look for them, and only those
  // of matching Arrow type are kept.
  if (!legacy) {
    for (const auto& [name, spec] : types) {
      auto col = batch.GetColumnByName(name);
      if (col && arrow_type_matches(spec.base, *col->type())) d.typed_.push_back({name, spec.base, col});
    }
  }
  return d;
}

// Rebuilds a row's metadata as strings: first the object in metadata_json, then each non-null
// typed value, which overwrites a JSON key of the same name (JSON {"price":"x"} with typed price 3
// gives "3").
Result<Metadata> RowDecoder::metadata(int64_t row) const {
  Metadata out;
  // A legacy batch keeps all its metadata in this column, so without it every row fails; a typed
  // batch without it yields only its typed values.
  if (legacy_ && !metadata_json_) return util::err("missing metadata_json column");
  if (metadata_json_) {
    if (metadata_json_->type_id() != arrow::Type::STRING) return util::err("metadata_json type");
    const auto& json = static_cast<const arrow::StringArray&>(*metadata_json_);
    if (!json.IsNull(row)) {
      QM_ASSIGN_OR_RETURN(out, parse_metadata_json(json.GetView(row)));
    }
  }
  for (const TypedColumn& t : typed_) {
    // A null slot adds no key, so a value that was absent or unparsable on writing stays absent on
    // reading.
    if (t.array->IsNull(row)) continue;
    std::string value;
    switch (t.type) {
      case core::ColumnType::Int:
        value = std::to_string(static_cast<const arrow::Int64Array&>(*t.array).Value(row));
        break;
      case core::ColumnType::Float:
        value = util::format_f64_plain(static_cast<const arrow::DoubleArray&>(*t.array).Value(row));
        break;
      case core::ColumnType::Bool:
        value = static_cast<const arrow::BooleanArray&>(*t.array).Value(row) ? "true" : "false";
        break;
      // Dates and timestamps read back as the ISO text they were written as, not as day or millisecond counts.
      case core::ColumnType::Date:
        value = core::format_date_days(static_cast<const arrow::Date32Array&>(*t.array).Value(row));
        break;
      case core::ColumnType::Timestamp:
        value = core::format_epoch_units(static_cast<const arrow::TimestampArray&>(*t.array).Value(row), 1000);
        break;
      case core::ColumnType::Vector:
        value = render_float_list(static_cast<const arrow::ListArray&>(*t.array), row);
        break;
      case core::ColumnType::Text:
      case core::ColumnType::Json:
      case core::ColumnType::Uuid:
        value = std::string(static_cast<const arrow::StringArray&>(*t.array).GetView(row));
        break;
    }
    out[t.name] = std::move(value);
  }
  return out;
}

// No usable embedding column or a null slot gives none; otherwise the row's floats are copied from
// its offset, and an empty list gives an empty vector.
std::optional<std::vector<float>> RowDecoder::embedding(int64_t row) const {
  if (!embeddings_ || embeddings_->IsNull(row)) return std::nullopt;
  const auto& values = static_cast<const arrow::FloatArray&>(*embeddings_->values());
  const int64_t begin = embeddings_->value_offset(row);
  const float* p = values.raw_values() + begin;
  return std::vector<float>(p, p + embeddings_->value_length(row));
}

// Needs a decoder made with want_text, since text(row) reads the text column that only then is
// set.
Result<ColumnarDoc> RowDecoder::doc(int64_t row) const {
  ColumnarDoc d;
  d.id = id(row);
  d.text = std::string(text(row));
  QM_ASSIGN_OR_RETURN(d.metadata, metadata(row));
  d.embedding = embedding(row);
  return d;
}

Result<std::vector<ColumnarDoc>> batch_to_docs(const arrow::RecordBatch& batch, const core::TypedColumns& column_types) {
  const core::TypedColumns types = effective_column_types(*batch.schema(), column_types);
  // The legacy flag comes from the batch's own schema, so old four-field files are read through
  // metadata_json alone.
  QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, types, is_legacy_arrow_schema(*batch.schema()), true));
  std::vector<ColumnarDoc> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    QM_ASSIGN_OR_RETURN(ColumnarDoc d, dec.doc(r));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<std::pair<uint64_t, std::string>>> batch_to_text_rows(const arrow::RecordBatch& batch) {
  // Only id and text are needed: no types and the legacy flag mean no typed column is looked up,
  // and metadata() is never called, so a missing metadata_json column does not matter here.
  QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, {}, true, true));
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) out.emplace_back(dec.id(r), std::string(dec.text(r)));
  return out;
}

Result<std::vector<std::pair<uint64_t, Metadata>>> batch_to_id_metadata(const arrow::RecordBatch& batch,
                                                                     const core::TypedColumns& column_types) {
  const core::TypedColumns types = effective_column_types(*batch.schema(), column_types);
  // want_text is false, so a batch needs no text column to have its ids and metadata read.
  QM_ASSIGN_OR_RETURN(RowDecoder dec, RowDecoder::make(batch, types, is_legacy_arrow_schema(*batch.schema()), false));
  std::vector<std::pair<uint64_t, Metadata>> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    QM_ASSIGN_OR_RETURN(Metadata m, dec.metadata(r));
    out.emplace_back(dec.id(r), std::move(m));
  }
  return out;
}

Result<Metadata> row_metadata_from_batch(const arrow::RecordBatch& batch, const core::TypedColumns& column_types,
                                         int64_t row) {
  // The row is checked here because Arrow's value accessors used by metadata() do not check
  // bounds.
  if (row < 0 || row >= batch.num_rows()) return util::err("row " + std::to_string(row) + " out of range");
  const bool legacy = is_legacy_arrow_schema(*batch.schema());
  if (legacy) {
    auto col = batch.GetColumnByName("metadata_json");
    if (!col) return util::err("missing metadata_json column");
  }
  // The id column plays no part in one row's metadata; decode the metadata columns alone.
  RowDecoder dec;
  dec.num_rows_ = batch.num_rows();
  dec.legacy_ = legacy;
  dec.metadata_json_ = batch.GetColumnByName("metadata_json");
  if (!legacy) {
    // Typed columns are matched against the table's types directly (sorted, first of duplicate
    // names kept), not through effective_column_types, and kept only when their Arrow type agrees.
    for (const auto& [name, spec] : sorted_column_types(column_types)) {
      auto col = batch.GetColumnByName(name);
      if (col && arrow_type_matches(spec.base, *col->type())) dec.typed_.push_back({name, spec.base, col});
    }
  }
  return dec.metadata(row);
}

}  // namespace quelmar::storage
