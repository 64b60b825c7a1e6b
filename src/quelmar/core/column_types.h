// Column types, kinds and table schemas, with their stored JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::core {

// The numeric values are stored; do not reorder.
enum class ColumnType : uint8_t { Text = 0, Int, Float, Bool, Date, Timestamp, Json, Uuid, Vector };
enum class ColumnKind : uint8_t { Uuid = 0, Text, Int, Vector, Graph };
enum class IndexMode : uint8_t { Text = 0, Hybrid, Vector };

// Serialized names: "text", "int", ... and "Uuid", "Text", ...
std::string_view column_type_name(ColumnType t);
std::string_view column_kind_name(ColumnKind k);
std::string_view index_mode_name(IndexMode m);

// Exact, case-sensitive serialized names; absent for anything else.
std::optional<ColumnType> column_type_from_name(std::string_view name);
std::optional<ColumnKind> column_kind_from_name(std::string_view name);
std::optional<IndexMode> index_mode_from_name(std::string_view name);

// The SQL spelling of a base type; anything unrecognised is text. Never fails.
ColumnType parse_base_type(std::string_view text);
// The same for a spelling the dialect knows (INT, TEXT, VECTOR(3), ...); absent for any other word.
std::optional<ColumnType> known_base_type(std::string_view text);

// The kind a DDL column of this type gets.
ColumnKind kind_for_type(ColumnType t);

struct ColumnTypeSpec {
  ColumnType base = ColumnType::Text;
  std::optional<uint32_t> dimension;  // only for vector columns that declared one

  static ColumnTypeSpec parse(std::string_view text);
  static ColumnTypeSpec from_manifest_str(std::string_view text);
  std::string manifest_str() const;
  std::string sql_name() const;

  bool operator==(const ColumnTypeSpec&) const = default;
};

// Typed columns as passed around: (column name, type) in declaration order.
using TypedColumns = std::vector<std::pair<std::string, ColumnTypeSpec>>;

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  ColumnType column_type = ColumnType::Text;
  bool operator==(const ColumnDef&) const = default;
};

struct Schema {
  std::vector<ColumnDef> columns;
  bool operator==(const Schema&) const = default;
};

struct CompressionConfig {
  bool enabled = false;
  uint32_t block_size = 0;
  bool operator==(const CompressionConfig&) const = default;
};

// JSON forms.
util::Json to_json(const ColumnDef& c);
util::Json to_json(const Schema& s);
util::Json to_json(const CompressionConfig& c);
util::Json to_json(IndexMode m);
util::Json to_json(const ColumnTypeSpec& t);

util::Result<ColumnDef> column_def_from_json(const util::Json& j);
util::Result<Schema> schema_from_json(const util::Json& j);
util::Result<CompressionConfig> compression_from_json(const util::Json& j);
// Accepts "Hybrid" and the tagged form {"Hybrid": null}.
util::Result<IndexMode> index_mode_from_json(const util::Json& j);
util::Result<ColumnTypeSpec> column_type_spec_from_json(const util::Json& j);

}  // namespace quelmar::core
