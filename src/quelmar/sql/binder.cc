/*
 * Turns parsed CREATE TABLE and CREATE INDEX statements into entries of the catalog the binder
 * owns, and accepts every other statement kind without effect. bind_create_table builds a fresh
 * manifest from the USING word, the normalized name and the column list, then registers it,
 * replacing any entry of that name. bind_create_index only sets the sparse or graph flag of an
 * entry that is already registered. For an index to have an effect, its table has to be bound
 * first through the same binder.
 */
#include "quelmar/sql/binder.h"

#include "quelmar/core/table_name.h"
#include "quelmar/sql/token_cursor.h"

namespace quelmar::sql {

util::Status Binder::bind(const std::vector<Stmt>& statements) {
  for (const Stmt& s : statements) QM_RETURN_IF_ERROR(bind(s));
  return util::Status::ok();
}

util::Status Binder::bind(const Stmt& statement) {
  // Dispatches on the variant alternative, and any other Stmt returns ok without touching the
  // catalog.
  if (const auto* t = std::get_if<CreateTable>(&statement)) return bind_create_table(*t);
  if (const auto* i = std::get_if<CreateIndex>(&statement)) return bind_create_index(*i);
  return util::Status::ok();
}

util::Status Binder::bind_create_table(const CreateTable& stmt) {
  // The USING word is matched without regard to case, so "hybrid" picks Hybrid. An empty or
  // unknown word fails before the name is checked.
  const std::string mode_word = upper_ascii(stmt.using_);
  core::IndexMode mode;
  if (mode_word == "TEXT") mode = core::IndexMode::Text;
  else if (mode_word == "HYBRID") mode = core::IndexMode::Hybrid;
  else if (mode_word == "VECTOR") mode = core::IndexMode::Vector;
  else return util::err("unsupported CREATE TABLE USING " + mode_word);

  // The name becomes a directory name further on; refuse it before anything is recorded.
  QM_ASSIGN_OR_RETURN(std::string name, core::normalize_table_name(stmt.namespace_name
                                                                       ? *stmt.namespace_name + "." + stmt.table
                                                                       : stmt.table));
  TableManifest m;
  m.name = std::move(name);
  for (const auto& [column, type_text] : stmt.columns) {
    const core::ColumnType type = core::parse_base_type(type_text);
    m.schema.columns.push_back(core::ColumnDef{column, core::kind_for_type(type), type});
    // A type containing GRAPH anywhere, in any case, turns graph on for the whole table.
    if (upper_ascii(type_text).find("GRAPH") != std::string::npos) m.graph_enabled = true;
  }
  m.index_mode = mode;
  m.vector_dim = std::nullopt;  // a declared vector dimension is not recorded here
  // Every new table starts with sparse on and compression off, whatever its mode.
  m.sparse_enabled = true;
  m.compression = core::CompressionConfig{false, 0};
  catalog_.register_table(std::move(m));
  return util::Status::ok();
}

util::Status Binder::bind_create_index(const CreateIndex& stmt) {
  TableManifest* m = catalog_.get_mut(stmt.table);
  if (m == nullptr) return util::Status::ok();  // an index on an unknown table changes nothing
  // An index adds a way to search; it never changes the mode the table was created with.
  const std::string method = upper_ascii(stmt.using_);
  // Dense methods are accepted but set no flag.
  if (method == "ANN" || method == "IVF" || method == "HNSW" || method == "DENSE" || method == "VECTOR") {
  } else if (method == "BM25" || method == "TEXT" || method == "SPARSE" || method == "SPLADE" || method == "SEISMIC" ||
             method == "HYBRID") {
    m->sparse_enabled = true;
  } else if (method == "DISKANN") {
    m->graph_enabled = true;
  } else {
    // The method is checked only after the lookup, so an unknown method on an unknown table still
    // returns ok.
    return util::err("unsupported CREATE INDEX USING " + method);
  }
  return util::Status::ok();
}

}  // namespace quelmar::sql
