/*
 * Turns Arrow record batches into documents for an ordinary add (`IngestDoc`) or a bulk load
 * (`ColumnarDoc` with ids). `roles_of` sorts a batch's columns by name into text, id, embedding
 * and metadata, refusing an unsupported metadata type before any row is read; the row helpers then
 * turn one cell into floats, JSON or metadata text. Every public conversion walks rows the same
 * way: a null text fails, an empty text skips the row, and everything else is converted.
 * `plan_bulk_batch` and `explicit_batch_ids` repeat the walk of `record_batch_to_columnar` without
 * building documents, so their counts, ids and errors agree with it.
 */
#include "quelmar/storage/arrow_ingest.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quelmar/core/declared_values.h"
#include "quelmar/core/typed_values.h"
#include "quelmar/storage/segment_arrow.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/json.h"
#include "quelmar/util/env.h"
#include "quelmar/util/numbers.h"

namespace quelmar::storage {
namespace {

using util::Result;

// Returned by `roles_of` when no column is named exactly "text"; the column's type is not checked
// there.
const std::string kNoTextColumn = "Arrow batch requires a Utf8 text column";

// The row index is within its own batch; only `check_declared_metadata` counts rows across
// batches.
std::string missing_text_at(int64_t row) { return "missing text at row " + std::to_string(row); }

// Gives nullopt both for a null cell and for any column that is not Utf8 or LargeUtf8, so callers
// report a text column of another type as missing text at its first row.
std::optional<std::string_view> utf8_value(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  if (column.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(column).GetView(row);
  if (column.type_id() == arrow::Type::LARGE_STRING)
    return static_cast<const arrow::LargeStringArray&>(column).GetView(row);
  return std::nullopt;
}

// Floats from a Float32 (always) or, when `widen`, Float64, Int64 and Int32 array slice. A finite Float64
// value beyond the float range is reported through `overflow` (the first one) rather than becoming inf.
std::optional<std::vector<float>> floats_from_slice(const arrow::Array& values, int64_t begin, int64_t length,
                                                    bool widen, std::optional<double>* overflow = nullptr) {
  // One float per element of the slice, so reserving `length` avoids regrowth.
  std::vector<float> out;
  out.reserve(static_cast<size_t>(length));
  // Generic over the typed array. Only the first overflow is kept (`!*overflow`), and only a
  // finite source that turns infinite counts: a Float64 1e39 becomes inf as a float and is
  // reported, while a source NaN or inf passes through unreported.
  auto take = [&](const auto& typed) {
    for (int64_t k = begin; k < begin + length; ++k) {
      const auto v = typed.Value(k);
      const float f = static_cast<float>(v);
      if (overflow && !*overflow && std::isfinite(static_cast<double>(v)) && !std::isfinite(f))
        *overflow = static_cast<double>(v);
      out.push_back(f);
    }
  };
  // Float32 elements are taken even when `widen` is false; other element types need `widen`, and
  // any unlisted type gives nullopt, which leaves the document without an embedding.
  switch (values.type_id()) {
    case arrow::Type::FLOAT:
      take(static_cast<const arrow::FloatArray&>(values));
      return out;
    case arrow::Type::DOUBLE:
      if (!widen) return std::nullopt;
      take(static_cast<const arrow::DoubleArray&>(values));
      return out;
    case arrow::Type::INT64:
      if (!widen) return std::nullopt;
      take(static_cast<const arrow::Int64Array&>(values));
      return out;
    case arrow::Type::INT32:
      if (!widen) return std::nullopt;
      take(static_cast<const arrow::Int32Array&>(values));
      return out;
    default:
      return std::nullopt;
  }
}

// A null row gives no embedding. For each list kind the row's offset and length select its slice
// of the shared child values array, which `floats_from_slice` reads.
std::optional<std::vector<float>> embedding_at(const arrow::Array& column, int64_t row, bool widen,
                                               std::optional<double>* overflow = nullptr) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      return floats_from_slice(*list.values(), list.value_offset(row), list.value_length(row), widen, overflow);
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(column);
      return floats_from_slice(*list.values(), list.value_offset(row), list.value_length(row), widen, overflow);
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      return floats_from_slice(*list.values(), list.value_offset(row), list.value_length(row), widen, overflow);
    }
    default:
      return std::nullopt;
  }
}

// Whether a column of this type can be metadata: numbers, bools, strings, dates and timestamps as
// themselves, lists, structs and maps of those as JSON text. Dictionary columns are read through their
// values.
bool metadata_type_supported(const arrow::DataType& type) {
  // Nested types are accepted only when every child field is; for lists that is the element field,
  // for structs each member, for maps the entries field, so a list of binary is refused as a
  // whole.
  switch (type.id()) {
    case arrow::Type::NA:
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP:
      return true;
    case arrow::Type::DICTIONARY:
      // A dictionary is judged by its value type, since `scalar_text` reads the value an index
      // points at.
      return metadata_type_supported(*static_cast<const arrow::DictionaryType&>(type).value_type());
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::STRUCT:
      for (const auto& field : type.fields())
        if (!metadata_type_supported(*field->type())) return false;
      return true;
    default:
      return false;
  }
}

// Divisor used by `format_epoch_units` to turn the stored count into seconds; the return after the
// switch covers a unit outside these four.
int64_t timestamp_units_per_second(const arrow::DataType& type) {
  switch (static_cast<const arrow::TimestampType&>(type).unit()) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 1000;
    case arrow::TimeUnit::MICRO: return 1000000;
    case arrow::TimeUnit::NANO: return 1000000000;
  }
  return 1;
}

// Unchecked downcast: the caller must already have matched `type_id()` to `T`.
template <typename T>
auto value_of(const arrow::Array& column, int64_t row) {
  return static_cast<const T&>(column).Value(row);
}

// A scalar value as JSON; dates and timestamps as their ISO text.
util::Json json_value(const arrow::Array& column, int64_t row);

// Each element is converted by `json_value` on the child array, so lists of lists or structs nest.
template <typename ListArray>
util::Json json_list(const ListArray& list, int64_t row) {
  util::Json out = util::Json::array();
  const int64_t begin = list.value_offset(row);
  for (int64_t k = begin; k < begin + list.value_length(row); ++k) out.push_back(json_value(*list.values(), k));
  return out;
}

// Declared ahead because `json_value` falls back to it and it is defined below.
std::optional<std::string> scalar_text(const arrow::Array& column, int64_t row);

// Unlike `scalar_text`, numbers and bools stay JSON numbers and booleans here, so a bool inside a
// list is true/false while a top-level bool column is stored as "1"/"0".
util::Json json_value(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return nullptr;
  switch (column.type_id()) {
    case arrow::Type::BOOL: return value_of<arrow::BooleanArray>(column, row);
    case arrow::Type::INT8: return value_of<arrow::Int8Array>(column, row);
    case arrow::Type::INT16: return value_of<arrow::Int16Array>(column, row);
    case arrow::Type::INT32: return value_of<arrow::Int32Array>(column, row);
    case arrow::Type::INT64: return value_of<arrow::Int64Array>(column, row);
    case arrow::Type::UINT8: return value_of<arrow::UInt8Array>(column, row);
    case arrow::Type::UINT16: return value_of<arrow::UInt16Array>(column, row);
    case arrow::Type::UINT32: return value_of<arrow::UInt32Array>(column, row);
    case arrow::Type::UINT64: return value_of<arrow::UInt64Array>(column, row);
    case arrow::Type::FLOAT: return util::json_f32(value_of<arrow::FloatArray>(column, row));
    case arrow::Type::DOUBLE: {
      const double d = value_of<arrow::DoubleArray>(column, row);
      // JSON has no NaN or infinity, so a non-finite double becomes null.
      return std::isfinite(d) ? util::Json(d) : util::Json(nullptr);
    }
    case arrow::Type::LIST: return json_list(static_cast<const arrow::ListArray&>(column), row);
    case arrow::Type::LARGE_LIST: return json_list(static_cast<const arrow::LargeListArray&>(column), row);
    case arrow::Type::FIXED_SIZE_LIST: return json_list(static_cast<const arrow::FixedSizeListArray&>(column), row);
    case arrow::Type::MAP: {
      // An object when every key is a string, else a list of [key, value] pairs.
      const auto& map = static_cast<const arrow::MapArray&>(column);
      // Entries of this row are `[begin, begin + length)` in the keys and items child arrays.
      const int64_t begin = map.value_offset(row);
      util::Json pairs = util::Json::array();
      // Stays true for a map with no entries, so an empty map becomes `{}`.
      bool string_keys = true;
      for (int64_t k = begin; k < begin + map.value_length(row); ++k) {
        util::Json key = json_value(*map.keys(), k);
        string_keys = string_keys && key.is_string();
        pairs.push_back(util::Json::array({std::move(key), json_value(*map.items(), k)}));
      }
      // One non-string key (say an integer) keeps the whole map as `[[1, "a"], ...]` pairs.
      if (!string_keys) return pairs;
      util::Json out = util::Json::object();
      // A repeated key keeps its last value: entries ("a",1),("a",2) give {"a":2}.
      for (auto& pair : pairs) out[pair[0].get<std::string>()] = std::move(pair[1]);
      return out;
    }
    case arrow::Type::STRUCT: {
      const auto& s = static_cast<const arrow::StructArray&>(column);
      util::Json out = util::Json::object();
      // Each child array is read at the same row; a struct with two fields of one name keeps the
      // later value.
      for (int i = 0; i < s.num_fields(); ++i) out[s.type()->field(i)->name()] = json_value(*s.field(i), row);
      return out;
    }
    default:
      // Strings, dates, timestamps and dictionaries become text via `scalar_text`; any type
      // neither function handles becomes null.
      if (auto text = scalar_text(column, row)) return *text;
      return nullptr;
  }
}

// Strings as they are, numbers in decimal, bools as 1/0 (as a Python bool is stored), dates and timestamps
// as ISO-8601 text (a timestamp with a time zone is UTC: "Z" follows).
std::optional<std::string> scalar_text(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      // Safe to dereference: `utf8_value` only returns nullopt for null or non-string cells, both
      // excluded here.
      return std::string(*utf8_value(column, row));
    case arrow::Type::BOOL: return std::string(value_of<arrow::BooleanArray>(column, row) ? "1" : "0");
    case arrow::Type::INT8: return std::to_string(value_of<arrow::Int8Array>(column, row));
    case arrow::Type::INT16: return std::to_string(value_of<arrow::Int16Array>(column, row));
    case arrow::Type::INT32: return std::to_string(value_of<arrow::Int32Array>(column, row));
    case arrow::Type::INT64: return std::to_string(value_of<arrow::Int64Array>(column, row));
    case arrow::Type::UINT8: return std::to_string(value_of<arrow::UInt8Array>(column, row));
    case arrow::Type::UINT16: return std::to_string(value_of<arrow::UInt16Array>(column, row));
    case arrow::Type::UINT32: return std::to_string(value_of<arrow::UInt32Array>(column, row));
    case arrow::Type::UINT64: return std::to_string(value_of<arrow::UInt64Array>(column, row));
    case arrow::Type::FLOAT: return util::format_f32_plain(value_of<arrow::FloatArray>(column, row));
    case arrow::Type::DOUBLE: return util::format_f64_plain(value_of<arrow::DoubleArray>(column, row));
    case arrow::Type::DATE32: return core::format_date_days(value_of<arrow::Date32Array>(column, row));
    case arrow::Type::DATE64: {
      const int64_t ms = value_of<arrow::Date64Array>(column, row);
      // Floors toward minus infinity so times before the epoch land on the earlier day: ms = -1
      // gives -((1 + 86399999) / 86400000) = -1, and ms = 86399999 gives day 0.
      return core::format_date_days(ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000));
    }
    case arrow::Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*column.type());
      // With a non-empty time zone the stored value is read as UTC and marked with a trailing "Z";
      // a naive timestamp gets no suffix.
      return core::format_epoch_units(value_of<arrow::TimestampArray>(column, row), timestamp_units_per_second(type)) +
             (type.timezone().empty() ? "" : "Z");
    }
    case arrow::Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
      // The row's index selects the dictionary entry, which is formatted by the same rules as a
      // plain column.
      return scalar_text(*dict.dictionary(), dict.GetValueIndex(row));
    }
    default:
      return std::nullopt;
  }
}

// A null cell gives nullopt, which `row_metadata` turns into no entry at all rather than an empty
// string.
std::optional<std::string> metadata_value(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::STRUCT:
      // Nested values are stored as compact JSON text.
      return util::dump_compact(json_value(column, row));
    default:
      return scalar_text(column, row);
  }
}

// The columns of a batch by role.
struct Roles {
  std::shared_ptr<arrow::Array> text;
  std::shared_ptr<arrow::Array> id;
  std::shared_ptr<arrow::Array> embedding;
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> metadata;
};

// Exact, case-sensitive names pick the roles; for each reserved name the first column wins and
// later duplicates are dropped rather than becoming metadata. Metadata columns keep their original
// names.
Result<Roles> roles_of(const arrow::RecordBatch& batch) {
  Roles r;
  std::shared_ptr<arrow::Array> vector_column;
  const auto& fields = batch.schema()->fields();
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::string& name = fields[static_cast<size_t>(i)]->name();
    auto col = batch.column(i);
    if (name == "text") {
      if (!r.text) r.text = col;
    } else if (name == "id") {
      if (!r.id) r.id = col;
    } else if (name == "embedding") {
      if (!r.embedding) r.embedding = col;
    } else if (name == "vector") {
      if (!vector_column) vector_column = col;
    } else {
      // Checked on the column type, not its values, so an unsupported column fails the batch even
      // when every cell is null.
      if (!metadata_type_supported(*col->type()))
        return util::err(util::ErrorCode::kWrongType, "column '" + name + "': Arrow type " + col->type()->ToString() +
                                                          " cannot be stored as metadata (numbers, bools, strings, "
                                                          "dates, timestamps, and lists, structs or maps of them can)");
      r.metadata.emplace_back(name, col);
    }
  }
  if (!r.text) return util::err(kNoTextColumn);
  // "vector" is only a fallback: a batch with both uses "embedding".
  if (!r.embedding) r.embedding = vector_column;
  return r;
}

// Built from each metadata column at one row; null cells add no key.
core::Metadata row_metadata(const Roles& roles, int64_t row) {
  core::Metadata m;
  for (const auto& [name, col] : roles.metadata) {
    if (auto v = metadata_value(*col, row)) m[name] = std::move(*v);
  }
  return m;
}

// The id of one row of the "id" column, checked.
Result<uint64_t> explicit_id(const arrow::Array& column, int64_t row) {
  // Suffix shared by every per-row message, e.g. " at row 7".
  const std::string at = " at row " + std::to_string(row);
  if (column.IsNull(row)) return util::err("id column: null id" + at);
  // Signed types go through `signed_value` so a negative id can be refused below; unsigned types
  // fill `value` directly.
  std::optional<int64_t> signed_value;
  uint64_t value = 0;
  switch (column.type_id()) {
    case arrow::Type::INT8:
      signed_value = static_cast<const arrow::Int8Array&>(column).Value(row);
      break;
    case arrow::Type::INT16:
      signed_value = static_cast<const arrow::Int16Array&>(column).Value(row);
      break;
    case arrow::Type::INT32:
      signed_value = static_cast<const arrow::Int32Array&>(column).Value(row);
      break;
    case arrow::Type::INT64:
      signed_value = static_cast<const arrow::Int64Array&>(column).Value(row);
      break;
    case arrow::Type::UINT8:
      value = static_cast<const arrow::UInt8Array&>(column).Value(row);
      break;
    case arrow::Type::UINT16:
      value = static_cast<const arrow::UInt16Array&>(column).Value(row);
      break;
    case arrow::Type::UINT32:
      value = static_cast<const arrow::UInt32Array&>(column).Value(row);
      break;
    case arrow::Type::UINT64:
      value = static_cast<const arrow::UInt64Array&>(column).Value(row);
      break;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: {
      const std::string_view text = *utf8_value(column, row);
      // A string id must parse as an unsigned decimal; otherwise the message quotes the text as
      // given.
      auto parsed = util::parse_unsigned_decimal(text);
      if (!parsed) return util::err("id column: '" + std::string(text) + "'" + at + " is not an unsigned integer");
      value = *parsed;
      break;
    }
    default:
      return util::err("id column: unsupported type " + column.type()->ToString());
  }
  // Conversion to uint64 happens only after the sign check, so -1 is an error rather than a huge
  // id.
  if (signed_value) {
    if (*signed_value < 0) return util::err("id column: negative id " + std::to_string(*signed_value) + at);
    value = static_cast<uint64_t>(*signed_value);
  }
  // The next id after it would not fit.
  if (value == std::numeric_limits<uint64_t>::max())
    return util::err("id column: id " + std::to_string(value) + at + " is out of range");
  // Example: 18446744073709551614 is accepted, 18446744073709551615 is refused.
  return value;
}

}  // namespace

// A batch without a record batch counts as zero rows.
int64_t ArrowBatch::num_rows() const { return batch ? batch->num_rows() : 0; }

// The reader takes over the C stream; batches are read until `ReadNext` yields none. Any read or
// validation error returns at once and discards the batches already read, so a caller gets all
// batches or none.
Result<std::vector<ArrowBatch>> import_arrow_stream(ArrowArrayStream* stream) {
  if (stream == nullptr) return util::err("no Arrow stream");
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) return util::err(arrow_error(reader.status()));
  std::vector<ArrowBatch> out;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return util::err(arrow_error(st));
    if (!batch) break;
    // Full validation checks offsets and buffers, so later `Value`/`GetView` reads by offset stay
    // inside them.
    st = batch->ValidateFull();
    if (!st.ok()) return util::err(arrow_error(st));
    out.push_back(ArrowBatch{std::move(batch)});
  }
  return out;
}

// Batches are converted in order and documents appended in row order; a null batch is skipped.
// Error rows use the in-batch index.
Result<std::vector<core::IngestDoc>> ingest_pytable(const std::vector<ArrowBatch>& batches) {
  std::vector<core::IngestDoc> out;
  for (const ArrowBatch& b : batches) {
    if (!b.batch) continue;
    QM_ASSIGN_OR_RETURN(Roles roles, roles_of(*b.batch));
    for (int64_t r = 0; r < b.batch->num_rows(); ++r) {
      auto text = utf8_value(*roles.text, r);
      if (!text) return util::err(missing_text_at(r));
      // An empty text is skipped silently, not an error.
      if (text->empty()) continue;
      core::IngestDoc d;
      d.text = std::string(*text);
      d.metadata = row_metadata(roles, r);
      if (roles.embedding) {
        std::optional<double> overflow;
        // Widening accepts Float64, Int64 and Int32 lists; an element type that cannot be read
        // leaves the document without an embedding instead of failing.
        d.embedding = embedding_at(*roles.embedding, r, /*widen=*/true, &overflow);
        if (overflow)
          return util::err(util::ErrorCode::kOutOfRange, "embedding at row " + std::to_string(r) + ": " +
                                                             util::format_f64_plain(*overflow) + " is " +
                                                             std::string(kFloatOutOfRange));
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Returns ok at once with no declared types, so batches are not even split into roles. Otherwise
// the first mismatch stops the check.
util::Status check_declared_metadata(const std::vector<ArrowBatch>& batches, const core::TypedColumns& types) {
  if (types.empty()) return util::Status::ok();
  // Running row offset: with a first batch of 100 rows, row 3 of the second batch is reported as
  // "row 103".
  int64_t first_row = 0;
  for (const ArrowBatch& b : batches) {
    if (!b.batch) continue;
    QM_ASSIGN_OR_RETURN(Roles roles, roles_of(*b.batch));
    for (const auto& [name, column] : roles.metadata) {
      // Matched as the segment writer matches them: the field's name in lower case.
      const std::string lower = util::lower_ascii(name);
      const auto declared = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == lower; });
      // Undeclared metadata fields are not checked.
      if (declared == types.end()) continue;
      for (int64_t r = 0; r < b.batch->num_rows(); ++r) {
        const auto text = utf8_value(*roles.text, r);
        if (!text || text->empty()) continue;  // not stored; the conversion reports a missing text
        const auto value = metadata_value(*column, r);
        // A null cell is not stored, so it cannot misfit its declared type.
        if (!value) continue;
        if (auto expected = core::declared_type_mismatch(declared->second, *value))
          return util::err(util::ErrorCode::kInvalidArgument,
                           core::declared_misfit_message("row " + std::to_string(first_row + r), name, *value,
                                                         declared->second, *expected));
      }
    }
    first_row += b.batch->num_rows();
  }
  return util::Status::ok();
}

// A null or empty batch returns before `roles_of`, exactly as `record_batch_to_columnar` does, so
// neither fails on such a batch.
Result<std::vector<uint64_t>> explicit_batch_ids(const ArrowBatch& b) {
  std::vector<uint64_t> ids;
  if (!b.batch || b.batch->num_rows() == 0) return ids;
  QM_ASSIGN_OR_RETURN(Roles roles, roles_of(*b.batch));
  // Without an "id" column the result is empty, which callers read as ids to be counted from a
  // first id.
  if (!roles.id) return ids;
  for (int64_t r = 0; r < b.batch->num_rows(); ++r) {
    auto text = utf8_value(*roles.text, r);
    if (!text) return util::err(missing_text_at(r));
    if (text->empty()) continue;
    QM_ASSIGN_OR_RETURN(uint64_t id, explicit_id(*roles.id, r));
    ids.push_back(id);
  }
  return ids;
}

// Same early returns and row walk as `record_batch_to_columnar`, so `kept` matches the number of
// documents it will produce.
Result<BulkBatchPlan> plan_bulk_batch(const ArrowBatch& b) {
  BulkBatchPlan plan;
  if (!b.batch || b.batch->num_rows() == 0) return plan;
  QM_ASSIGN_OR_RETURN(Roles roles, roles_of(*b.batch));
  for (int64_t r = 0; r < b.batch->num_rows(); ++r) {
    auto text = utf8_value(*roles.text, r);
    if (!text) return util::err(missing_text_at(r));
    if (text->empty()) continue;
    ++plan.kept;
    if (roles.id) {
      QM_ASSIGN_OR_RETURN(uint64_t id, explicit_id(*roles.id, r));
      // Starts from 0 on the first kept row; stays nullopt without an id column or when no row is
      // kept.
      plan.max_explicit_id = std::max(plan.max_explicit_id.value_or(0), id);
    }
  }
  return plan;
}

// Rows keep the batch's order. Without an id column, counted ids advance only on kept rows:
// first_id 10 and texts "a", "", "b" give ids 10 and 11.
Result<std::vector<ColumnarDoc>> record_batch_to_columnar(const ArrowBatch& b, uint64_t first_id) {
  std::vector<ColumnarDoc> out;
  if (!b.batch || b.batch->num_rows() == 0) return out;
  QM_ASSIGN_OR_RETURN(Roles roles, roles_of(*b.batch));
  uint64_t next_id = first_id;
  for (int64_t r = 0; r < b.batch->num_rows(); ++r) {
    auto text = utf8_value(*roles.text, r);
    if (!text) return util::err(missing_text_at(r));
    if (text->empty()) continue;
    ColumnarDoc d;
    if (roles.id) {
      // With an "id" column every kept row takes its own id; `first_id` is not used.
      QM_ASSIGN_OR_RETURN(d.id, explicit_id(*roles.id, r));
    } else {
      d.id = next_id++;
    }
    d.text = std::string(*text);
    d.metadata = row_metadata(roles, r);
    // No widening here: only Float32 element lists give an embedding, so no overflow can arise.
    if (roles.embedding) d.embedding = embedding_at(*roles.embedding, r, /*widen=*/false);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quelmar::storage
