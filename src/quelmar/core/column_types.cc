/*
 * Maps column types, kinds and index modes to and from their serialized names, reads SQL type
 * spellings, and converts schemas, compression settings and type specs to and from JSON. The three
 * name arrays are indexed by enum value, so each array's order must follow its enum, and the same
 * arrays back both the name functions and the JSON variant readers. Type specs have two text
 * forms: the SQL form read by parse and written by sql_name, and the manifest form read by
 * from_manifest_str and written by manifest_str.
 */
#include "quelmar/core/column_types.h"

#include <array>
#include <limits>

#include "quelmar/util/json_read.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/env.h"
#include "quelmar/util/numbers.h"

namespace quelmar::core {
namespace {

// Position i is the name of ColumnType value i; the name functions and as_variant both rely on
// that.
constexpr std::array<std::string_view, 9> kTypeNames = {"text", "int",       "float", "bool",  "date",
                                                         "timestamp", "json", "uuid", "vector"};
constexpr std::array<std::string_view, 5> kKindNames = {"Uuid", "Text", "Int", "Vector", "Graph"};
constexpr std::array<std::string_view, 3> kModeNames = {"Text", "Hybrid", "Vector"};

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::string_view column_type_name(ColumnType t) { return kTypeNames[static_cast<size_t>(t)]; }
std::string_view column_kind_name(ColumnKind k) { return kKindNames[static_cast<size_t>(k)]; }
std::string_view index_mode_name(IndexMode m) { return kModeNames[static_cast<size_t>(m)]; }

std::optional<ColumnType> column_type_from_name(std::string_view name) {
  auto i = index_of(kTypeNames, name);
  if (!i) return std::nullopt;
  return static_cast<ColumnType>(*i);
}
std::optional<ColumnKind> column_kind_from_name(std::string_view name) {
  auto i = index_of(kKindNames, name);
  if (!i) return std::nullopt;
  return static_cast<ColumnKind>(*i);
}
std::optional<IndexMode> index_mode_from_name(std::string_view name) {
  auto i = index_of(kModeNames, name);
  if (!i) return std::nullopt;
  return static_cast<IndexMode>(*i);
}

ColumnType parse_base_type(std::string_view text) {
  // E.g. "" and "GEOMETRY" both give Text.
  if (util::trim(text).empty()) return ColumnType::Text;
  return known_base_type(text).value_or(ColumnType::Text);
}

std::optional<ColumnType> known_base_type(std::string_view text) {
  std::string_view t = util::trim(text);
  // Everything from the first parenthesis on is dropped, so "varchar(255)" is looked up as VARCHAR
  // and "VECTOR(3)" as VECTOR.
  if (auto paren = t.find('('); paren != std::string_view::npos) t = util::trim(t.substr(0, paren));
  // Upper-casing the input before comparing it with the all-upper-case table makes the match
  // case-insensitive.
  const std::string u = util::upper_ascii(t);
  struct Spelling {
    std::string_view word;
    ColumnType type;
  };
  static constexpr Spelling kSpellings[] = {
      {"INT", ColumnType::Int},         {"INTEGER", ColumnType::Int},     {"BIGINT", ColumnType::Int},
      {"SMALLINT", ColumnType::Int},    {"TINYINT", ColumnType::Int},     {"REAL", ColumnType::Float},
      {"FLOAT", ColumnType::Float},     {"DOUBLE", ColumnType::Float},    {"DECIMAL", ColumnType::Float},
      {"NUMERIC", ColumnType::Float},   {"BOOL", ColumnType::Bool},       {"BOOLEAN", ColumnType::Bool},
      {"DATE", ColumnType::Date},       {"TIMESTAMP", ColumnType::Timestamp},
      {"DATETIME", ColumnType::Timestamp}, {"JSON", ColumnType::Json},    {"JSONB", ColumnType::Json},
      {"UUID", ColumnType::Uuid},       {"VECTOR", ColumnType::Vector},   {"TEXT", ColumnType::Text},
      {"VARCHAR", ColumnType::Text},    {"CHAR", ColumnType::Text},       {"STRING", ColumnType::Text},
  };
  for (const auto& s : kSpellings)
    if (s.word == u) return s.type;
  return std::nullopt;
}

// Int and Float share the Int kind, Uuid and Vector get their own, and Bool, Date, Timestamp, Json
// and Text all fall to Text; Graph is not produced here.
ColumnKind kind_for_type(ColumnType t) {
  switch (t) {
    case ColumnType::Int:
    case ColumnType::Float:
      return ColumnKind::Int;
    case ColumnType::Uuid:
      return ColumnKind::Uuid;
    case ColumnType::Vector:
      return ColumnKind::Vector;
    default:
      return ColumnKind::Text;
  }
}

ColumnTypeSpec ColumnTypeSpec::parse(std::string_view text) {
  std::string_view t = util::trim(text);
  // The prefix test is case-insensitive, so "vector", "Vector(8)" and "VECTOR [8]" all take this
  // branch.
  if (t.size() >= 6 && util::upper_ascii(t.substr(0, 6)) == "VECTOR") {
    ColumnTypeSpec spec{ColumnType::Vector, std::nullopt};
    std::string_view rest = util::trim_start(t.substr(6));
    // A dimension is read only when the remainder opens with ( or [ and closes with ) or ]; e.g.
    // "vector( 384 )" leaves "( 384 )", whose trimmed inside "384" gives 384. Without brackets the
    // spec has no dimension.
    if (rest.size() > 1 && (rest.front() == '(' || rest.front() == '[') &&
        (rest.back() == ')' || rest.back() == ']')) {
      spec.dimension = util::parse_u32_decimal(util::trim(rest.substr(1, rest.size() - 2)));
    }
    return spec;
  }
  return ColumnTypeSpec{parse_base_type(t), std::nullopt};
}

ColumnTypeSpec ColumnTypeSpec::from_manifest_str(std::string_view text) {
  std::string_view t = util::trim(text);
  // Manifest forms are lower-case: "vector" alone, or "vector:N" with a dimension, e.g.
  // "vector:384" gives 384.
  if (t == "vector") return ColumnTypeSpec{ColumnType::Vector, std::nullopt};
  if (t.size() > 6 && t.substr(0, 7) == "vector:") {
    return ColumnTypeSpec{ColumnType::Vector, util::parse_u32_decimal(t.substr(7))};
  }
  // Everything else goes through the SQL reader; every name in kTypeNames is also a known SQL
  // spelling there, so manifest_str output for any non-vector type reads back as the same type.
  return parse(t);
}

// A vector with a dimension writes "vector:N"; anything else, a vector without one included,
// writes its bare type name.
std::string ColumnTypeSpec::manifest_str() const {
  if (base == ColumnType::Vector && dimension) return "vector:" + std::to_string(*dimension);
  return std::string(column_type_name(base));
}

// The SQL counterpart of manifest_str: "vector(384)" rather than "vector:384".
std::string ColumnTypeSpec::sql_name() const {
  if (base == ColumnType::Vector && dimension) return "vector(" + std::to_string(*dimension) + ")";
  return std::string(column_type_name(base));
}

util::Json to_json(const ColumnDef& c) {
  util::Json j = util::Json::object();
  j["name"] = c.name;
  j["kind"] = column_kind_name(c.kind);
  j["column_type"] = column_type_name(c.column_type);
  return j;
}

util::Json to_json(const Schema& s) {
  util::Json cols = util::Json::array();
  for (const auto& c : s.columns) cols.push_back(to_json(c));
  util::Json j = util::Json::object();
  j["columns"] = std::move(cols);
  return j;
}

util::Json to_json(const CompressionConfig& c) {
  util::Json j = util::Json::object();
  j["enabled"] = c.enabled;
  j["block_size"] = c.block_size;
  return j;
}

util::Json to_json(IndexMode m) { return util::Json(index_mode_name(m)); }
util::Json to_json(const ColumnTypeSpec& t) { return util::Json(t.manifest_str()); }

util::Result<ColumnDef> column_def_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(util::json_read::expect_object(j, "struct ColumnDef"));
  ColumnDef c;
  QM_ASSIGN_OR_RETURN(const util::Json* name, util::json_read::field(j, "name"));
  QM_ASSIGN_OR_RETURN(c.name, util::json_read::as_string(*name));
  QM_ASSIGN_OR_RETURN(const util::Json* kind, util::json_read::field(j, "kind"));
  // Kinds and types are matched against the same arrays the writer takes names from.
  QM_ASSIGN_OR_RETURN(c.kind, util::json_read::as_variant<ColumnKind>(*kind, kKindNames));
  QM_ASSIGN_OR_RETURN(const util::Json* type, util::json_read::field(j, "column_type"));
  QM_ASSIGN_OR_RETURN(c.column_type, util::json_read::as_variant<ColumnType>(*type, kTypeNames));
  return c;
}

util::Result<Schema> schema_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(util::json_read::expect_object(j, "struct Schema"));
  QM_ASSIGN_OR_RETURN(const util::Json* cols, util::json_read::field(j, "columns"));
  QM_RETURN_IF_ERROR(util::json_read::expect_array(*cols, "a sequence"));
  Schema s;
  for (const auto& c : *cols) {
    QM_ASSIGN_OR_RETURN(ColumnDef def, column_def_from_json(c));
    s.columns.push_back(std::move(def));
  }
  return s;
}

util::Result<CompressionConfig> compression_from_json(const util::Json& j) {
  QM_RETURN_IF_ERROR(util::json_read::expect_object(j, "struct CompressionConfig"));
  CompressionConfig c;
  QM_ASSIGN_OR_RETURN(const util::Json* enabled, util::json_read::field(j, "enabled"));
  QM_ASSIGN_OR_RETURN(c.enabled, util::json_read::as_bool(*enabled));
  QM_ASSIGN_OR_RETURN(const util::Json* bs, util::json_read::field(j, "block_size"));
  // Bounded to the u32 range before the narrowing cast, so the cast cannot truncate.
  QM_ASSIGN_OR_RETURN(uint64_t block_size, util::json_read::as_unsigned(*bs, std::numeric_limits<uint32_t>::max(), "u32"));
  c.block_size = static_cast<uint32_t>(block_size);
  return c;
}

util::Result<IndexMode> index_mode_from_json(const util::Json& j) {
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    // The key is wrapped back into a JSON string so both forms go through the same name check.
    return util::json_read::as_variant<IndexMode>(util::Json(j.begin().key()), kModeNames);
  }
  return util::json_read::as_variant<IndexMode>(j, kModeNames);
}

util::Result<ColumnTypeSpec> column_type_spec_from_json(const util::Json& j) {
  // Only a non-string fails; any string yields a spec, since the SQL fallback turns unknown words
  // into Text.
  QM_ASSIGN_OR_RETURN(std::string s, util::json_read::as_string(j));
  return ColumnTypeSpec::from_manifest_str(s);
}

}  // namespace quelmar::core
