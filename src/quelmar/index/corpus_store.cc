/*
 * Each CorpusStore method forwards to the named TableCorpus in tables_. Writers and restores go
 * through ensure_table, which creates an empty corpus on first use. Readers, searches, snapshots
 * and most rebuilds use table() and return a default when no table exists: 0, nullopt, an empty
 * set, the ascii tokenizer or the unchanged query. The map's transparent comparator lets
 * string_view names be looked up without building a string; only an insert copies the name.
 */
#include "quelmar/index/corpus_store.h"

namespace quelmar::index {

TableCorpus& CorpusStore::ensure_table(std::string_view name) {
  // Looking up first means an existing table is never replaced; emplace runs only on a miss.
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.emplace(std::string(name), TableCorpus{}).first;
  return it->second;
}

void CorpusStore::remove_table(std::string_view name) {
  const auto it = tables_.find(name);
  // Removing an absent table does nothing; pointers or references obtained from table() for the
  // removed table are left dangling.
  if (it != tables_.end()) tables_.erase(it);
}

const TableCorpus* CorpusStore::table(std::string_view name) const {
  const auto it = tables_.find(name);
  // std::map nodes do not move, so the returned pointer stays valid until that table is removed.
  return it == tables_.end() ? nullptr : &it->second;
}

TableCorpus* CorpusStore::table(std::string_view name) {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

uint64_t CorpusStore::next_id(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->next_id() : 0;
}

std::optional<uint64_t> CorpusStore::vector_dim(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->vector_dim() : std::nullopt;
}

sparse::TokenizerKind CorpusStore::tokenizer(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->tokenizer() : sparse::TokenizerKind::kAscii;
}

size_t CorpusStore::add_documents(std::string_view name, std::vector<core::IngestDoc> docs, uint32_t segments,
                                  const core::IngestFlags& flags) {
  // Returns whatever count TableCorpus::add_documents reports.
  return ensure_table(name).add_documents(std::move(docs), segments, flags);
}

void CorpusStore::insert_stored(std::string_view name, DocId id, core::IngestDoc doc, uint32_t segments) {
  ensure_table(name).insert_stored(id, std::move(doc), segments);
}

std::vector<IdDoc> CorpusStore::docs_with_ids_since(std::string_view name, std::optional<DocId> since) const {
  std::vector<IdDoc> out;
  const TableCorpus* t = table(name);
  if (!t) return out;
  const auto& docs = t->docs();
  // lower_bound starts at the first id not below `since`: with ids 2, 5, 9 and since = 4 the
  // result is 5 and 9; a `since` past the last id gives nothing.
  for (auto it = since ? docs.lower_bound(*since) : docs.begin(); it != docs.end(); ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

std::vector<IdDoc> CorpusStore::documents_by_ids(std::string_view name, const std::vector<DocId>& ids) const {
  std::vector<IdDoc> out;
  const TableCorpus* t = table(name);
  if (!t) return out;
  for (DocId id : ids) {
    const auto it = t->docs().find(id);
    // Absent ids are skipped, and an id requested twice yields two copies.
    if (it != t->docs().end()) out.emplace_back(id, it->second);
  }
  return out;
}

std::optional<std::string> CorpusStore::doc_metadata_value(std::string_view name, DocId id,
                                                           std::string_view field) const {
  const TableCorpus* t = table(name);
  if (!t) return std::nullopt;
  const auto doc = t->docs().find(id);
  if (doc == t->docs().end()) return std::nullopt;
  const auto it = doc->second.metadata.find(std::string(field));
  if (it == doc->second.metadata.end()) return std::nullopt;
  // Returns a copy of the value, or nullopt for a missing table, document or field.
  return it->second;
}

bool CorpusStore::any_doc_metadata_eq(std::string_view name, std::string_view field,
                                      std::string_view value) const {
  const TableCorpus* t = table(name);
  // A missing table answers false before any filter runs.
  return t && !t->metadata_filter(field, value, 1).empty();
}

// Unlike the vector rebuilds below, these two create the table if it is absent.
void CorpusStore::rebuild_bm25(std::string_view name) { ensure_table(name).rebuild_bm25(); }

void CorpusStore::rebuild_sparse(std::string_view name) { ensure_table(name).rebuild_sparse(); }

void CorpusStore::rebuild_hnsw(std::string_view name) {
  if (TableCorpus* t = table(name)) t->rebuild_hnsw();
}

void CorpusStore::rebuild_diskann(std::string_view name) {
  if (TableCorpus* t = table(name)) t->rebuild_diskann();
}

void CorpusStore::rebuild_segment_hnsw(std::string_view name, uint32_t segments) {
  if (TableCorpus* t = table(name)) t->rebuild_segment_hnsw(segments);
}

std::optional<sparse::Bm25Snapshot> CorpusStore::bm25_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  if (!t) return std::nullopt;
  // For an existing table a snapshot is always returned; nullopt means only that the table is
  // missing.
  return t->bm25().snapshot();
}

std::optional<sparse::SparseSnapshot> CorpusStore::sparse_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  if (!t) return std::nullopt;
  return t->sparse_index().snapshot();
}

std::optional<dense::HnswIndex> CorpusStore::hnsw_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->table_hnsw() : std::nullopt;
}

std::optional<dense::HnswIndex> CorpusStore::diskann_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->diskann_graph() : std::nullopt;
}

std::vector<std::pair<uint32_t, dense::HnswIndex>> CorpusStore::segment_hnsw_snapshot(std::string_view name) const {
  std::vector<std::pair<uint32_t, dense::HnswIndex>> out;
  if (const TableCorpus* t = table(name))
    for (const auto& [s, graph] : t->segment_hnsw()) out.emplace_back(s, graph);
  return out;
}

void CorpusStore::restore_bm25(std::string_view name, sparse::Bm25Snapshot snapshot) {
  ensure_table(name).restore_bm25(std::move(snapshot));
}

void CorpusStore::restore_sparse(std::string_view name, sparse::SparseSnapshot snapshot) {
  ensure_table(name).restore_sparse(std::move(snapshot));
}

void CorpusStore::restore_hnsw(std::string_view name, dense::HnswIndex graph) {
  ensure_table(name).restore_hnsw(std::move(graph));
}

void CorpusStore::restore_diskann(std::string_view name, dense::HnswIndex graph) {
  ensure_table(name).restore_diskann(std::move(graph));
}

void CorpusStore::restore_segment_hnsw(std::string_view name,
                                       std::vector<std::pair<uint32_t, dense::HnswIndex>> graphs, bool complete) {
  ensure_table(name).restore_segment_hnsw(std::move(graphs), complete);
}

void CorpusStore::restore_turboquant_segments(std::string_view name,
                                              std::vector<dense::TurboQuantSnapshot> segments) {
  ensure_table(name).restore_turboquant_segments(std::move(segments));
}

bool CorpusStore::has_segment_hnsw(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t && !t->segment_hnsw().empty();
}

core::CandidateSet CorpusStore::vector_search(std::string_view name, std::span<const float> query, size_t k) const {
  const TableCorpus* t = table(name);
  // A default-constructed CandidateSet stands for no results.
  return t ? t->vector_search(query, k) : core::CandidateSet{};
}

core::CandidateSet CorpusStore::segment_vector_search(std::string_view name, std::span<const float> query,
                                                      uint32_t segment, size_t k) const {
  const TableCorpus* t = table(name);
  return t ? t->segment_vector_search(query, segment, k) : core::CandidateSet{};
}

std::string CorpusStore::expand_query_terms(std::string_view name, std::string_view query) const {
  const TableCorpus* t = table(name);
  // A missing table returns a copy of the query as given.
  return t ? t->expand_query_terms(query) : std::string(query);
}

}  // namespace quelmar::index
