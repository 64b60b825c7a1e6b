// The Arrow schema of a segment and the mapping between column types and Arrow types.
#include <algorithm>
#include <arrow/util/io_util.h>

#include "quelmar/storage/segment_arrow.h"

namespace quelmar::storage {

// Returns only the text of the Arrow status; no error code or path is attached.
std::string arrow_error(const arrow::Status& st) { return st.ToString(); }

// When the status carries a positive errno, the result is an OS error that names `path`. Otherwise
// an I/O status becomes kIo and any other status kUnknown, with the status text as the message and
// no path.
util::Error arrow_failure(const arrow::Status& st, const std::string& path) {
  if (const int e = arrow::internal::ErrnoFromStatus(st); e > 0) return util::os_err(e, path, st.ToString());
  return util::err(st.IsIOError() ? util::ErrorCode::kIo : util::ErrorCode::kUnknown, st.ToString());
}

// Stable sort by name keeps duplicate names in their input order, so std::unique keeps the first
// entry of each name. For example, [("b",X),("a",Y),("b",Z)] becomes [("a",Y),("b",X)].
core::TypedColumns sorted_column_types(const core::TypedColumns& types) {
  core::TypedColumns out = types;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

// Vector uses the same list-of-nullable-float32 type as the embedding column. Text, Json and Uuid
// all fall through to utf8, and so does any value the switch does not list.
std::shared_ptr<arrow::DataType> arrow_type_for(core::ColumnType type) {
  switch (type) {
    case core::ColumnType::Int:
      return arrow::int64();
    case core::ColumnType::Float:
      return arrow::float64();
    case core::ColumnType::Bool:
      return arrow::boolean();
    case core::ColumnType::Date:
      return arrow::date32();
    case core::ColumnType::Timestamp:
      return arrow::timestamp(arrow::TimeUnit::MILLI);
    case core::ColumnType::Vector:
      return arrow::list(arrow::field("item", arrow::float32(), true));
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  return arrow::utf8();
}

// Field order is fixed: non-null id and text, then the typed columns sorted and deduplicated by
// name (all nullable), then metadata_json and embedding. With no typed columns this is the
// four-field layout that is_legacy_arrow_schema recognises.
std::shared_ptr<arrow::Schema> table_doc_schema(const core::TypedColumns& column_types) {
  arrow::FieldVector fields;
  fields.push_back(arrow::field("id", arrow::uint64(), false));
  fields.push_back(arrow::field("text", arrow::utf8(), false));
  for (const auto& [name, spec] : sorted_column_types(column_types)) {
    fields.push_back(arrow::field(name, arrow_type_for(spec.base), true));
  }
  fields.push_back(arrow::field("metadata_json", arrow::utf8(), true));
  fields.push_back(arrow::field("embedding", arrow::list(arrow::field("item", arrow::float32(), true)), true));
  return arrow::schema(std::move(fields));
}

std::shared_ptr<arrow::Schema> doc_schema() { return table_doc_schema({}); }

// Only the field count and the names in order are compared; field types are not checked.
bool is_legacy_arrow_schema(const arrow::Schema& schema) {
  static const char* const kNames[] = {"id", "text", "metadata_json", "embedding"};
  if (schema.num_fields() != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (schema.field(i)->name() != kNames[i]) return false;
  return true;
}

// Declared table types win whenever there are any, returned sorted and deduplicated. Otherwise the
// types are inferred from the file: a legacy schema yields none, and the four reserved columns are
// skipped. The result follows the file's field order, not sorted order.
core::TypedColumns effective_column_types(const arrow::Schema& file_schema, const core::TypedColumns& table_types) {
  if (!table_types.empty()) return sorted_column_types(table_types);
  core::TypedColumns out;
  if (is_legacy_arrow_schema(file_schema)) return out;
  for (const auto& f : file_schema.fields()) {
    const std::string& name = f->name();
    if (name == "id" || name == "text" || name == "metadata_json" || name == "embedding") continue;
    // Any Arrow type the switch does not map, such as int32 or float32, stays Text.
    core::ColumnType t = core::ColumnType::Text;
    switch (f->type()->id()) {
      case arrow::Type::TIMESTAMP:
        // Only millisecond timestamps match what arrow_type_for writes; a timestamp in any other
        // unit is read as Text.
        t = static_cast<const arrow::TimestampType&>(*f->type()).unit() == arrow::TimeUnit::MILLI
                ? core::ColumnType::Timestamp
                : core::ColumnType::Text;
        break;
      case arrow::Type::DATE32:
        t = core::ColumnType::Date;
        break;
      case arrow::Type::LIST:
        t = core::ColumnType::Vector;
        break;
      case arrow::Type::BOOL:
        t = core::ColumnType::Bool;
        break;
      case arrow::Type::INT64:
        t = core::ColumnType::Int;
        break;
      case arrow::Type::DOUBLE:
        t = core::ColumnType::Float;
        break;
      default:
        break;
    }
    out.emplace_back(name, core::ColumnTypeSpec{t, std::nullopt});
  }
  return out;
}

}  // namespace quelmar::storage
