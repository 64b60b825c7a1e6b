// Every table's in-memory corpus, by table name. Operations that look a table up and find none answer
// with an empty value; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/index/table_corpus.h"

namespace quelmar::index {

using IdDoc = std::pair<DocId, core::StoredDoc>;

class CorpusStore {
 public:
  using Tables = std::map<std::string, TableCorpus, std::less<>>;

  // Creates an empty table (next id 0, all indexes empty) if none exists.
  TableCorpus& ensure_table(std::string_view name);
  void remove_table(std::string_view name);
  const TableCorpus* table(std::string_view name) const;
  TableCorpus* table(std::string_view name);
  const Tables& tables() const { return tables_; }

  // 0 for a missing table.
  uint64_t next_id(std::string_view name) const;
  std::optional<uint64_t> vector_dim(std::string_view name) const;
  // The table's tokenizer; ascii for a table not held.
  sparse::TokenizerKind tokenizer(std::string_view name) const;

  // Ensures the table, then inserts (TableCorpus::add_documents).
  size_t add_documents(std::string_view name, std::vector<core::IngestDoc> docs, uint32_t segments,
                       const core::IngestFlags& flags);
  // TableCorpus::remove_documents; 0 for a missing table.
  size_t remove_documents(std::string_view name, const std::vector<DocId>& ids) {
    TableCorpus* t = table(name);
    return t != nullptr ? t->remove_documents(ids) : 0;
  }
  // Ensures the table, then makes its next id at least `next`.
  void reserve_ids_below(std::string_view name, DocId next) { ensure_table(name).reserve_ids_below(next); }
  // Ensures the table, then stores the document under `id` without touching any index.
  void insert_stored(std::string_view name, DocId id, core::IngestDoc doc, uint32_t segments);

  // Copies of the documents in ascending id order (those with id >= `since` when given).
  std::vector<IdDoc> all_documents(std::string_view name) const { return docs_with_ids_since(name, {}); }
  std::vector<IdDoc> docs_with_ids_since(std::string_view name, std::optional<DocId> since) const;
  // The requested ids that are in memory, in the order requested, each with a copy of its document.
  std::vector<IdDoc> documents_by_ids(std::string_view name, const std::vector<DocId>& ids) const;
  std::optional<std::string> doc_metadata_value(std::string_view name, DocId id, std::string_view field) const;
  bool any_doc_metadata_eq(std::string_view name, std::string_view field, std::string_view value) const;

  // Rebuilds; rebuild_bm25 and rebuild_sparse create the table if needed, the others do nothing for a
  // missing table.
  void rebuild_bm25(std::string_view name);
  void rebuild_sparse(std::string_view name);
  void rebuild_hnsw(std::string_view name);
  void rebuild_diskann(std::string_view name);
  void rebuild_segment_hnsw(std::string_view name, uint32_t segments);

  // Copies of the indexes for saving; absent (empty) for a missing table or index.
  std::optional<sparse::Bm25Snapshot> bm25_snapshot(std::string_view name) const;
  std::optional<sparse::SparseSnapshot> sparse_snapshot(std::string_view name) const;
  std::optional<dense::HnswIndex> hnsw_snapshot(std::string_view name) const;
  std::optional<dense::HnswIndex> diskann_snapshot(std::string_view name) const;
  std::vector<std::pair<uint32_t, dense::HnswIndex>> segment_hnsw_snapshot(std::string_view name) const;

  // Ensure the table, then replace the named index.
  void restore_bm25(std::string_view name, sparse::Bm25Snapshot snapshot);
  // The learned sparse index rebuilt from its saved form.
  void restore_sparse(std::string_view name, sparse::SparseSnapshot snapshot);
  // TableCorpus::add_logged_sparse; false for a missing table.
  bool add_logged_sparse(std::string_view name, DocId id, const core::SparseWeights& weights) {
    TableCorpus* t = table(name);
    return t != nullptr && t->add_logged_sparse(id, weights);
  }
  void restore_hnsw(std::string_view name, dense::HnswIndex graph);
  void restore_diskann(std::string_view name, dense::HnswIndex graph);
  // `complete`: the graphs hold exactly the searchable documents of their segments (see TableCorpus).
  void restore_segment_hnsw(std::string_view name, std::vector<std::pair<uint32_t, dense::HnswIndex>> graphs,
                            bool complete = false);
  void restore_turboquant_segments(std::string_view name, std::vector<dense::TurboQuantSnapshot> segments);

  bool has_segment_hnsw(std::string_view name) const;
  // The table's vector search; empty for a missing table.
  core::CandidateSet vector_search(std::string_view name, std::span<const float> query, size_t k) const;
  core::CandidateSet segment_vector_search(std::string_view name, std::span<const float> query, uint32_t segment,
                                           size_t k) const;

  // The query unchanged for a missing table.
  std::string expand_query_terms(std::string_view name, std::string_view query) const;

 private:
  Tables tables_;
};

}  // namespace quelmar::index
