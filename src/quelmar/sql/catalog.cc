/*
 * Converts TableManifest to and from JSON and keeps the catalog's name-keyed map of manifests.
 * to_json writes every field, with an unset vector_dim as null. table_manifest_from_json reads the
 * same keys back, requires all but vector_dim, ignores any other keys, and rejects numbers outside
 * the u32 range. Lookups return pointers into the unordered_map, whose elements keep their
 * addresses when other tables are added.
 */
#include "quelmar/sql/catalog.h"

#include <limits>

#include "quelmar/util/json_read.h"

namespace quelmar::sql {

namespace jr = util::json_read;

util::Json to_json(const TableManifest& m) {
  util::Json j = util::Json::object();
  j["name"] = m.name;
  j["schema"] = core::to_json(m.schema);
  j["index_mode"] = core::to_json(m.index_mode);
  // The reader takes a null here the same as a missing key, so an unset dimension survives a round
  // trip.
  j["vector_dim"] = m.vector_dim ? util::Json(*m.vector_dim) : util::Json(nullptr);
  j["sparse_enabled"] = m.sparse_enabled;
  j["graph_enabled"] = m.graph_enabled;
  j["compression"] = core::to_json(m.compression);
  j["segments"] = util::Json::array();
  // Segment ids are written in the order they are stored.
  for (uint32_t s : m.segments) j["segments"].push_back(s);
  return j;
}

util::Result<TableManifest> table_manifest_from_json(const util::Json& j) {
  // 4294967295 bounds both vector_dim and every segment id.
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct TableManifest"));
  TableManifest m;
  QM_ASSIGN_OR_RETURN(const util::Json* name, jr::field(j, "name"));
  QM_ASSIGN_OR_RETURN(m.name, jr::as_string(*name));
  QM_ASSIGN_OR_RETURN(const util::Json* schema, jr::field(j, "schema"));
  QM_ASSIGN_OR_RETURN(m.schema, core::schema_from_json(*schema));
  QM_ASSIGN_OR_RETURN(const util::Json* mode, jr::field(j, "index_mode"));
  QM_ASSIGN_OR_RETURN(m.index_mode, core::index_mode_from_json(*mode));
  // The dimension may be absent as well as null.
  if (auto it = j.find("vector_dim"); it != j.end() && !it->is_null()) {
    // as_unsigned rejects anything above kU32Max, so the cast below cannot truncate.
    QM_ASSIGN_OR_RETURN(uint64_t dim, jr::as_unsigned(*it, kU32Max, "u32"));
    m.vector_dim = static_cast<uint32_t>(dim);
  }
  QM_ASSIGN_OR_RETURN(const util::Json* sparse, jr::field(j, "sparse_enabled"));
  QM_ASSIGN_OR_RETURN(m.sparse_enabled, jr::as_bool(*sparse));
  QM_ASSIGN_OR_RETURN(const util::Json* graph, jr::field(j, "graph_enabled"));
  QM_ASSIGN_OR_RETURN(m.graph_enabled, jr::as_bool(*graph));
  QM_ASSIGN_OR_RETURN(const util::Json* compression, jr::field(j, "compression"));
  QM_ASSIGN_OR_RETURN(m.compression, core::compression_from_json(*compression));
  QM_ASSIGN_OR_RETURN(const util::Json* segments, jr::field(j, "segments"));
  // The key must be an array, even an empty one.
  QM_RETURN_IF_ERROR(jr::expect_array(*segments, "a sequence"));
  for (const auto& s : *segments) {
    QM_ASSIGN_OR_RETURN(uint64_t seg, jr::as_unsigned(s, kU32Max, "u32"));
    m.segments.push_back(static_cast<uint32_t>(seg));
  }
  return m;
}

void Catalog::register_table(TableManifest manifest) {
  // The key is copied first so that it does not depend on a moved-from manifest.
  std::string key = manifest.name;
  // A repeated name assigns into the existing entry, so earlier pointers to it now see the new
  // manifest.
  tables_.insert_or_assign(std::move(key), std::move(manifest));
}

const TableManifest* Catalog::get(const std::string& name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

TableManifest* Catalog::get_mut(const std::string& name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

std::vector<const TableManifest*> Catalog::iter_tables() const {
  std::vector<const TableManifest*> out;
  out.reserve(tables_.size());
  // The pointers refer to the map's own entries, not copies.
  for (const auto& [name, m] : tables_) out.push_back(&m);
  return out;
}

}  // namespace quelmar::sql
