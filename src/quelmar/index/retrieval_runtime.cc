/*
 * Produces one table's first-tier candidates as separate lists. The lexical list comes from BM25
 * or learned-sparse search, the dense list from the DiskANN graph or the table's vector search,
 * and the filtered list from "field:value" then "#field" matches, each list capped at the tier-1
 * budget. The anonymous helpers choose the backend for each list from the batch's settings, and
 * tier1_lists also reports every sparse and dense hit to the batch's provenance collector when one
 * is present. The per-segment calls pass straight through to the table.
 */
#include "quelmar/index/retrieval_runtime.h"

#include <algorithm>
#include <optional>

#include "quelmar/index/bitmap_filter.h"
#include "quelmar/index/metadata_filter.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/util/unicode.h"

namespace quelmar::index {
namespace {

// Appends entries of `from`, in order, while `to` holds fewer than `k`.
void append_upto(core::CandidateSet& to, const core::CandidateSet& from, size_t k) {
  for (size_t i = 0; i < from.size() && to.size() < k; ++i) to.push(from.ids[i], from.scores[i]);
}

// The learned-sparse mode of a backend name; none for the BM25 backends.
std::optional<SparseMode> learned_sparse_mode(std::string_view backend) {
  if (backend == "splade") return SparseMode::kSplade;
  if (backend == "seismic") return SparseMode::kSeismic;
  return std::nullopt;
}

core::CandidateSet sparse_step(const TableCorpus& t, const core::Batch& batch, size_t k) {
  const auto mode = learned_sparse_mode(batch.sparse_backend);
  // Learned-sparse search runs only for a "splade" or "seismic" backend with a non-empty query
  // weight map and a non-empty posting index; anything else falls back to BM25 over the query
  // text.
  if (mode && batch.sparse_query && !batch.sparse_query->empty() && !t.sparse_index().postings().empty())
    return t.sparse_search(*batch.sparse_query, k, *mode);
  // The batch's k1 and b are used only when custom_bm25 is set; otherwise the library defaults
  // apply.
  const float k1 = batch.custom_bm25 ? batch.k1 : sparse::kBm25K1;
  const float b = batch.custom_bm25 ? batch.b : sparse::kBm25B;
  return sparse::bm25_search(t.bm25(), batch.query, k, k1, b);
}

core::CandidateSet dense_step(const TableCorpus& t, const core::Batch& batch, size_t k) {
  // query_vector is dereferenced unchecked because tier1_lists calls this only with a present,
  // non-empty query vector.
  const std::span<const float> query(*batch.query_vector);
  // The DiskANN graph is used only when the batch asks for it, the table would not scan exactly,
  // and the graph has at least kMinGraphDocs nodes; otherwise vector_search picks its own path.
  if (batch.diskann && !t.prefers_exact_scan()) {
    const auto& graph = t.diskann_graph();
    if (graph && graph->size() >= kMinGraphDocs) return graph->search(query, k);
  }
  return t.vector_search(query, k);
}

}  // namespace

Tier1Lists RetrievalRuntime::tier1_lists(core::Batch& batch, const core::TierBudgets& budgets) const {
  Tier1Lists lists;
  const size_t k = budgets.tier1;
  // An empty table name, an unknown table, or a table that has never assigned an id all yield
  // three empty lists.
  const TableCorpus* t = batch.table.empty() ? nullptr : corpus_->table(batch.table);
  if (!t || t->next_id() == 0) return lists;
  // The collector is null when the batch carries no provenance, and hits are then not recorded.
  core::ProvenanceCollector* collector = batch.provenance ? &*batch.provenance : nullptr;

  if (batch.sparse) {
    lists.lexical = sparse_step(*t, batch, k);
    if (collector)
      for (size_t i = 0; i < lists.lexical.size(); ++i)
        collector->record_bm25(lists.lexical.ids[i], lists.lexical.scores[i]);
  }
  if (batch.dense && batch.query_vector && !batch.query_vector->empty()) {
    lists.dense = dense_step(*t, batch, k);
    if (collector)
      for (size_t i = 0; i < lists.dense.size(); ++i) collector->record_hnsw(lists.dense.ids[i], lists.dense.scores[i]);
  }
  // A query without a "field:value" word yields no metadata matches.
  lists.filtered = metadata::filter(*corpus_, batch.table, batch.query, k);
  // Only the first word starting with '#' is used. Its remainder names the bitmap field, and its
  // matches fill whatever budget the metadata matches left.
  for (std::string_view word : util::split_unicode_whitespace(batch.query)) {
    if (word.front() != '#') continue;
    append_upto(lists.filtered, bitmap::filter(*corpus_, batch.table, word.substr(1), k), k);
    break;
  }
  return lists;
}

core::CandidateSet RetrievalRuntime::lexical_list(const core::Batch& batch, size_t k) const {
  const TableCorpus* t = batch.table.empty() ? nullptr : corpus_->table(batch.table);
  // This is the same guard as in tier1_lists: no table, or one that never assigned an id, gives an
  // empty list.
  if (!t || t->next_id() == 0) return {};
  return sparse_step(*t, batch, k);
}

core::CandidateSet RetrievalRuntime::segment_candidates(std::string_view table, uint32_t segment,
                                                        std::string_view query,
                                                        const core::TierBudgets& budgets) const {
  const TableCorpus* t = corpus_->table(table);
  // Unlike the tier-1 calls, this does not check for an empty name or next_id; a known table
  // always answers through segment_bm25 with the tier-1 budget.
  return t ? t->segment_bm25(query, segment, budgets.tier1) : core::CandidateSet{};
}

core::CandidateSet RetrievalRuntime::segment_dense_candidates(std::string_view table, std::span<const float> query,
                                                              uint32_t segment, size_t k) const {
  const TableCorpus* t = corpus_->table(table);
  return t ? t->segment_vector_search(query, segment, k) : core::CandidateSet{};
}

}  // namespace quelmar::index
