// The SQL catalog: the declared schema and retrieval settings of every table created through SQL, as
// the SQL layer understands them. Separate from the engine's table registry and the storage manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

// One catalog entry; the field order is the order of the JSON keys.
struct TableManifest {
  std::string name;  // table, or namespace + "." + table
  core::Schema schema;
  core::IndexMode index_mode = core::IndexMode::Hybrid;
  std::optional<uint32_t> vector_dim;
  bool sparse_enabled = false;
  bool graph_enabled = false;
  core::CompressionConfig compression;
  std::vector<uint32_t> segments;

  bool operator==(const TableManifest&) const = default;
};

util::Json to_json(const TableManifest& m);
util::Result<TableManifest> table_manifest_from_json(const util::Json& j);

class Catalog {
 public:
  // Inserts under the manifest's own name, replacing any entry of that name. (`register` is reserved
  // in C++.)
  void register_table(TableManifest manifest);
  // Exact, case-sensitive lookup.
  const TableManifest* get(const std::string& name) const;
  TableManifest* get_mut(const std::string& name);
  // Every entry, in the map's (unspecified) order.
  std::vector<const TableManifest*> iter_tables() const;
  size_t size() const { return tables_.size(); }

 private:
  std::unordered_map<std::string, TableManifest> tables_;
};

}  // namespace quelmar::sql
