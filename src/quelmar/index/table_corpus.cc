/*
 * Holds one table's documents in an id-ordered map and keeps the indexes over them: BM25,
 * learned-sparse weights, the chain of consecutive ids, and three kinds of vector graph (table,
 * DiskANN, per segment). Every write goes through store, which drops the derived vector caches and
 * forgets a graph's coverage when an id below it is written again. The built_below markers let a
 * later rebuild extend a graph with only the newer ids instead of building from scratch. Vector
 * searches prefer an exact packed scan, then compressed-vector walks, then the table graph, then
 * segment graphs, and finally an exact fallback.
 */
#include "quelmar/index/table_corpus.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "quelmar/simd/kernels.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/env.h"
#include "quelmar/util/interrupt.h"

namespace quelmar::index {
namespace {

// A second graph lacking fewer than one node per this many it holds is extended rather than copied.
constexpr uint64_t kNodesPerCopy = 512;

void truncate(core::CandidateSet& c, size_t k) {
  if (c.size() <= k) return;
  c.ids.resize(k);
  c.scores.resize(k);
}

// Sorts by score descending, equal scores by id, and keeps the first k. Without NaN scores that order is
// total over distinct ids, so selecting the k best first and sorting only them gives the same list.
void keep_best(core::CandidateSet& c, size_t k) {
  const size_t n = c.size();
  const bool has_nan = std::any_of(c.scores.begin(), c.scores.end(), [](float s) { return std::isnan(s); });
  // NaN breaks the strict ordering nth_element needs, and for a large k a full sort costs about
  // the same. For example, with n 100, k 30 sorts everything (30 >= 25), while k 10 selects first;
  // below 4 entries n/4 is 0, so the code always sorts.
  if (has_nan || k >= n / 4) {
    c.sort_by_score(true);
    truncate(c, k);
    return;
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  const auto before = [&](size_t a, size_t b) {
    if (c.scores[a] != c.scores[b]) return c.scores[a] > c.scores[b];
    return c.ids[a] < c.ids[b];
  };
  // After this step the first k slots hold the k best entries by `before`, unordered; k < n/4
  // guarantees k is a valid position.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
  order.resize(k);
  std::sort(order.begin(), order.end(), before);
  core::CandidateSet top = core::CandidateSet::with_capacity(k);
  for (size_t i : order) top.push(c.ids[i], c.scores[i]);
  // The result replaces c entirely, keeping ids and scores index-aligned.
  c = std::move(top);
}

// The documents a graph is built from, in the order they are offered.
struct GraphInput {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  void add(DocId id, const std::vector<float>& v) {
    ids.push_back(id);
    // Each embedding is copied, so the graph input owns its data apart from docs_.
    vectors.push_back(v);
  }
};

// Documents to score exactly against one query, with their embeddings.
struct ExactInput {
  std::vector<DocId> ids;
  std::vector<const float*> vectors;
  void add(DocId id, const std::vector<float>& v) {
    ids.push_back(id);
    // Holds pointers into stored embeddings, which stay valid only while docs_ is not changed.
    vectors.push_back(v.data());
  }
  // Dot product with the query (one query against many vectors, lanes in parallel), best k.
  core::CandidateSet best(std::span<const float> query, size_t k) && {
    core::CandidateSet out;
    out.scores.resize(ids.size());
    // scores[i] is the dot product of the query with vectors[i], aligned with ids[i].
    simd::dot_f32_batch(query.data(), query.size(), vectors, out.scores.data());
    out.ids = std::move(ids);
    keep_best(out, k);
    return out;
  }
};

}  // namespace

// ---- reads ----

std::vector<std::pair<DocId, DocId>> TableCorpus::chain_edges() const {
  std::vector<std::pair<DocId, DocId>> edges;
  // Each head yields exactly two directed edges.
  edges.reserve(chain_heads_.size() * 2);
  for (DocId n : chain_heads_) {
    edges.emplace_back(n - 1, n);
    edges.emplace_back(n, n - 1);
  }
  return edges;
}

bool TableCorpus::has_chain_head(DocId n) const {
  // The binary search relies on chain_heads_ being strictly ascending.
  return std::binary_search(chain_heads_.begin(), chain_heads_.end(), n);
}

bool TableCorpus::has_vectors() const {
  // Every path that stores an embedding sets the dim first, so a table without one holds none.
  return vector_dim_.has_value();
}

// ---- insertion ----

size_t TableCorpus::add_documents(std::vector<core::IngestDoc> docs, uint32_t segments,
                                  const core::IngestFlags& flags) {
  size_t count = 0;
  for (auto& doc : docs) {
    const DocId id = next_id_;
    // The id counter saturates at UINT64_MAX rather than wrapping to 0.
    next_id_ = next_id_ == UINT64_MAX ? next_id_ : next_id_ + 1;
    insert_at(id, std::move(doc), segments, flags);
    ++count;
  }
  // When dense work is deferred or no embedding has been stored, the graphs wait for a later
  // rebuild.
  if (flags.defer_dense || !has_vectors()) return count;
  // The table and DiskANN graphs are refreshed only once at least kMinGraphDocs documents are
  // stored, counting those without embeddings. Segment graphs are always refreshed, over at least
  // one segment.
  if (docs_.size() >= kMinGraphDocs) {
    rebuild_hnsw();
    rebuild_diskann();
  }
  rebuild_segment_hnsw(std::max<uint32_t>(segments, 1));
  return count;
}

void TableCorpus::insert_at(DocId id, core::IngestDoc doc, uint32_t segments, const core::IngestFlags& flags) {
  if (!flags.skip_bm25) bm25_.add_document(id, doc.text);
  if (!flags.skip_sparse && !doc.sparse.empty()) sparse_.add_document(id, doc.sparse);
  // Id 0 gets no chain head because it has no predecessor.
  if (!flags.skip_chain_edges && id > 0) chain_heads_.push_back(id);
  store(id, std::move(doc), segments);
}

void TableCorpus::insert_stored(DocId id, core::IngestDoc doc, uint32_t segments) {
  // Documents loaded from disk skip BM25, sparse and chain indexing, which are restored
  // separately.
  store(id, std::move(doc), segments);
}

void TableCorpus::store(DocId id, core::IngestDoc doc, uint32_t segments) {
  // Storing below what a graph covers changes its input: the next rebuild starts from scratch.
  for (auto* below : {&hnsw_built_below_, &diskann_built_below_, &segments_built_below_})
    if (*below && id < **below) below->reset();
  // Any stored document may change the searchable embeddings, so both caches are rebuilt on their
  // next use.
  raw_vectors_.clear();
  packed_vectors_.clear();
  // Ids from disk can lie beyond next_id_, so next_id_ moves just past them, saturating at
  // UINT64_MAX.
  if (id >= next_id_) next_id_ = id == UINT64_MAX ? id : id + 1;
  // The first embedding fixes the dim. Later embeddings of another length are stored but never
  // searchable.
  if (doc.embedding && !vector_dim_) vector_dim_ = doc.embedding->size();
  for (const auto& [field, value] : doc.metadata) field_names_.insert(field);
  // The segment is the id modulo the count: id 10 with 4 segments lands in segment 2, and a count
  // of 0 is treated as 1.
  const uint32_t seg = static_cast<uint32_t>(id % std::max<uint32_t>(segments, 1));
  docs_.insert_or_assign(id, core::StoredDoc(std::move(doc), seg));
}

size_t TableCorpus::remove_documents(const std::vector<DocId>& ids) {
  size_t removed = 0;
  std::set<DocId> gone;
  for (DocId id : ids) {
    // Unknown and repeated ids are skipped, so `removed` counts only documents that were actually
    // held.
    if (docs_.erase(id) == 0) continue;
    ++removed;
    gone.insert(id);
  }
  if (removed == 0) return 0;
  // No chain edge may lead to a removed document: heads n and n + 1 are the edges that touch n.
  std::erase_if(chain_heads_, [&](DocId head) { return gone.count(head) || (head > 0 && gone.count(head - 1)); });
  // Removal changes every graph's input, so all caches and coverage markers are dropped and any
  // rebuild below starts from scratch.
  raw_vectors_.clear();
  packed_vectors_.clear();
  for (auto* below : {&hnsw_built_below_, &diskann_built_below_, &segments_built_below_}) below->reset();
  // BM25 is rebuilt from the remaining texts in ascending id order rather than edited in place.
  bm25_ = sparse::Bm25Index{tokenizer_};
  for (const auto& [id, doc] : docs_) bm25_.add_document(id, doc.text);
  rebuild_sparse();
  // Only graphs that already exist are rebuilt. Segment graphs are cleared for the caller to
  // rebuild.
  if (table_hnsw_) rebuild_hnsw();
  if (diskann_) rebuild_diskann();
  segment_hnsw_.clear();
  return removed;
}

// ---- rebuilds ----

void TableCorpus::set_tokenizer(sparse::TokenizerKind kind) {
  // An unchanged kind keeps the existing index and skips the re-indexing pass.
  if (kind == tokenizer_) return;
  tokenizer_ = kind;
  bm25_ = sparse::Bm25Index{tokenizer_};
  for (const auto& [id, doc] : docs_) bm25_.add_document(id, doc.text);
}

void TableCorpus::rebuild_bm25() {
  bm25_ = sparse::Bm25Index{tokenizer_};
  for (const auto& [id, doc] : docs_) bm25_.add_document(id, doc.text);
  rebuild_hnsw();
}

void TableCorpus::rebuild_sparse() {
  sparse_ = sparse::SparseWeightedIndex{};
  for (const auto& [id, doc] : docs_)
    if (!doc.sparse.empty()) sparse_.add_document(id, doc.sparse);
}

dense::hnsw::GraphBuild TableCorpus::current_graph_build() {
  const auto how = graph_build();
  // When the build setting differs from the one the graphs were made with, all three markers are
  // cleared so that every graph is next built from scratch.
  if (graphs_built_with_ != how) {
    hnsw_built_below_.reset();
    diskann_built_below_.reset();
    segments_built_below_.reset();
    graphs_built_with_ = how;
  }
  return how;
}

void TableCorpus::refresh_graph(std::optional<dense::HnswIndex>& graph, std::optional<DocId>& built_below) {
  const auto how = current_graph_build();
  // Collects the searchable documents with id >= from, in ascending id order.
  const auto input_from = [&](DocId from) {
    GraphInput in;
    for (auto it = docs_.lower_bound(from); it != docs_.end(); ++it)
      if (searchable(it->second)) in.add(it->first, *it->second.embedding);
    return in;
  };
  bool done = false;
  // An extension is tried only when coverage is known and a graph exists. If extend returns false,
  // a full build follows.
  if (built_below && graph) {
    GraphInput later = input_from(*built_below);
    done = graph->extend(std::move(later.ids), std::move(later.vectors), how);
  }
  if (!done) {
    // A previous build over no documents counts as an empty graph: the later ones are then all of them.
    GraphInput all = input_from(built_below && !graph ? *built_below : 0);
    // The result is absent when there is no searchable document.
    graph = dense::HnswIndex::build(std::move(all.ids), std::move(all.vectors), how);
  }
  if (util::interrupt_requested()) {
    // A build stopped midway covers part of its input: the next one starts from scratch.
    graph.reset();
    built_below.reset();
    return;
  }
  // Coverage now reaches every id below next_id_, so the next refresh collects only ids from
  // next_id_ on.
  built_below = next_id_;
}

void TableCorpus::rebuild_hnsw() { refresh_graph(table_hnsw_, hnsw_built_below_); }

void TableCorpus::rebuild_diskann() {
  // The return value is ignored; the call matters because a changed setting clears
  // hnsw_built_below_, which then rules out the copy below.
  current_graph_build();
  // Copy the table graph when it was just built from the very same input, unless this graph only lacks
  // a few nodes: linking a node walks a few hundred vectors, a copy moves all of them.
  const bool few_new = diskann_ && diskann_built_below_ && *diskann_built_below_ <= next_id_ &&
                       (next_id_ - *diskann_built_below_) * kNodesPerCopy < diskann_->size();
  if (hnsw_built_below_ == next_id_ && !few_new) {
    // This copies the whole table graph, or leaves diskann_ absent when there is no table graph.
    diskann_ = table_hnsw_;
    diskann_built_below_ = next_id_;
    return;
  }
  refresh_graph(diskann_, diskann_built_below_);
}

void TableCorpus::rebuild_segment_hnsw(uint32_t segments) {
  const auto how = current_graph_build();
  std::map<uint32_t, dense::HnswIndex> old;
  // Old graphs are moved aside; only graphs put back below survive, so a segment without a new or
  // kept graph has none afterwards.
  old.swap(segment_hnsw_);
  const std::optional<DocId> below = segments_built_below_;
  // A kept graph of segment s is the build over its documents below `below`; it only needs the later ones.
  const auto extends = [&](uint32_t s) { return below && old.count(s); };
  std::map<uint32_t, GraphInput> inputs;
  for (const auto& [id, doc] : docs_) {
    // Documents of segments at or beyond the count are left out.
    if (!searchable(doc) || doc.segment >= segments) continue;
    // For a segment whose old graph is reused, only ids at or after `below` are collected; every
    // other segment collects all of its documents.
    if (extends(doc.segment) && id < *below) continue;
    inputs[doc.segment].add(id, *doc.embedding);
  }
  for (auto& [s, graph] : old) {
    // A graph whose coverage is unknown, or whose segment is beyond the new count, is discarded.
    // Its segment, if still in range, already has its full input from the loop above.
    if (!extends(s) || s >= segments) continue;
    auto in = inputs.find(s);
    // With no new documents, the old graph is kept unchanged.
    if (in == inputs.end()) {
      segment_hnsw_.emplace(s, std::move(graph));
      continue;
    }
    if (graph.extend(std::move(in->second.ids), std::move(in->second.vectors), how)) {
      segment_hnsw_.emplace(s, std::move(graph));
      inputs.erase(in);
      continue;
    }
    // Not expected (every vector has the dim); fall back to the whole segment.
    in->second = GraphInput{};
    for (const auto& [id, doc] : docs_)
      if (searchable(doc) && doc.segment == s) in->second.add(id, *doc.embedding);
  }
  for (auto& [s, in] : inputs) {
    auto graph = dense::HnswIndex::build(std::move(in.ids), std::move(in.vectors), how);
    // Segments below kMinSegmentGraphVectors nodes get no graph; vector_search then scans them
    // exactly.
    if (graph && graph->size() >= kMinSegmentGraphVectors) segment_hnsw_.emplace(s, std::move(*graph));
  }
  if (util::interrupt_requested()) {
    // An interrupted pass leaves no segment graph and no coverage, so the next pass rebuilds every
    // segment.
    segment_hnsw_.clear();
    segments_built_below_.reset();
    return;
  }
  // Every segment graph now covers all ids below next_id_.
  segments_built_below_ = next_id_;
}

// ---- restores ----

void TableCorpus::restore_bm25(sparse::Bm25Snapshot snapshot) {
  // The restored index is bound to the table's current tokenizer.
  bm25_ = sparse::Bm25Index::from_snapshot(std::move(snapshot), tokenizer_);
}

void TableCorpus::restore_sparse(sparse::SparseSnapshot snapshot) {
  sparse_ = sparse::SparseWeightedIndex::from_snapshot(std::move(snapshot));
}

bool TableCorpus::add_logged_sparse(DocId id, const core::SparseWeights& weights) {
  auto doc = docs_.find(id);
  // Empty weights, an unknown id, or weights the index already holds change nothing and return
  // false.
  if (weights.empty() || doc == docs_.end() || sparse_.holds(id, weights)) return false;
  doc->second.sparse = weights;
  sparse_.add_document(id, weights);
  return true;
}

void TableCorpus::restore_turboquant_segments(std::vector<dense::TurboQuantSnapshot> segments) {
  turboquant_segments_ = std::move(segments);
}

bool TableCorpus::holds_every_searchable(const dense::HnswIndex& graph) const {
  const auto& ids = graph.ids();
  size_t at = 0;
  // Walks docs_ in id order alongside the graph's ids. It is true only for an exact match in
  // order: searchable {1, 3} matches graph ids {1, 3}, but not {3, 1} or {1, 2, 3}.
  for (const auto& [id, doc] : docs_) {
    if (!searchable(doc)) continue;
    if (at == ids.size() || ids[at] != id) return false;
    ++at;
  }
  return at == ids.size();
}

std::optional<DocId> TableCorpus::restored_below(bool complete) {
  // The file does not say which build made the graph: it is taken for the one in force now, unless other
  // graphs of this table were built with another.
  const auto how = graph_build();
  // An incomplete graph, or a setting that differs from one already recorded, leaves coverage
  // unknown, so the next add rebuilds.
  if (!complete || (graphs_built_with_ && *graphs_built_with_ != how)) return std::nullopt;
  graphs_built_with_ = how;
  return next_id_;
}

void TableCorpus::restore_hnsw(dense::HnswIndex graph) {
  hnsw_built_below_ = restored_below(holds_every_searchable(graph));
  table_hnsw_ = std::move(graph);
}

void TableCorpus::restore_diskann(dense::HnswIndex graph) {
  diskann_built_below_ = restored_below(holds_every_searchable(graph));
  diskann_ = std::move(graph);
}

void TableCorpus::restore_segment_hnsw(std::vector<std::pair<uint32_t, dense::HnswIndex>> graphs, bool complete) {
  // Segments absent from `graphs` keep their current graphs, but the single coverage marker now
  // describes them all.
  for (auto& [s, graph] : graphs) segment_hnsw_.insert_or_assign(s, std::move(graph));
  segments_built_below_ = restored_below(complete);
}

// ---- searches ----

template <typename Keep>
core::CandidateSet TableCorpus::exact_search(std::span<const float> query, size_t k, Keep&& keep) const {
  // The result is empty for k 0, an unset dim, or a query of another length.
  if (k == 0 || !vector_dim_ || query.size() != *vector_dim_) return {};
  ExactInput in;
  for (const auto& [id, doc] : docs_)
    if (searchable(doc) && keep(doc)) in.add(id, *doc.embedding);
  return std::move(in).best(query, k);
}

std::shared_ptr<const dense::VectorSnapshot> TableCorpus::raw_snapshot() const {
  return raw_vectors_.get([&]() -> std::shared_ptr<const dense::VectorSnapshot> {
    // Built at most once per cache lifetime, under the cache's lock. There is no snapshot when the
    // dim is unset, 0, or too large for uint32.
    if (!vector_dim_ || *vector_dim_ == 0 || *vector_dim_ > UINT32_MAX) return nullptr;
    auto snap = std::make_shared<dense::VectorSnapshot>();
    snap->dim = static_cast<uint32_t>(*vector_dim_);
    for (const auto& [id, doc] : docs_) {
      if (!searchable(doc)) continue;
      snap->ids.push_back(id);
      // Vectors are laid end to end, dim floats each, in the same order as ids.
      snap->vectors.insert(snap->vectors.end(), doc.embedding->begin(), doc.embedding->end());
    }
    return snap;
  });
}

std::shared_ptr<const PackedVectors> TableCorpus::packed_vectors() const {
  return packed_vectors_.get([&]() -> std::shared_ptr<const PackedVectors> {
    // There is nothing to pack without a positive dim. A table with a dim but no searchable
    // document gets an empty pack.
    if (!vector_dim_ || *vector_dim_ == 0) return nullptr;
    auto out = std::make_shared<PackedVectors>();
    out->dim = *vector_dim_;
    std::vector<const float*> rows;
    for (const auto& [id, doc] : docs_) {
      if (!searchable(doc)) continue;
      out->ids.push_back(id);
      rows.push_back(doc.embedding->data());
    }
    // packed16_size gives the room for rows.size() rows of dim floats in blocks of 16.
    out->packed.resize(simd::packed16_size(rows.size(), out->dim));
    simd::pack_rows16(rows.data(), rows.size(), out->dim, out->packed.data());
    return out;
  });
}

core::CandidateSet TableCorpus::turboquant_search(std::span<const float> query, size_t k) const {
  const auto raw = raw_snapshot();
  const size_t factor = dense::turboquant::rerank_factor();
  core::CandidateSet all;
  for (const auto& segment : turboquant_segments_) {
    // Each coded segment walks the table graph with its own estimated scores, fetching up to
    // `factor` times k for re-ranking against `raw`, which may be null.
    const core::CandidateSet part = dense::turboquant::hnsw_adc_search(*table_hnsw_, segment, raw.get(), query, k, factor);
    all.ids.insert(all.ids.end(), part.ids.begin(), part.ids.end());
    all.scores.insert(all.scores.end(), part.scores.begin(), part.scores.end());
  }
  // Hits from all segments are merged into one descending list before duplicates are collapsed.
  all.sort_by_score(true);
  // Adjacent entries of one document (coded in several segments) collapse to the first.
  core::CandidateSet out;
  for (size_t i = 0; i < all.size() && out.size() < k; ++i)
    if (i == 0 || all.ids[i] != all.ids[i - 1]) out.push(all.ids[i], all.scores[i]);
  return out;
}

uint64_t exact_scan_max_work() {
  // A value of 0 turns off exact scans for every non-empty table, because the document limit
  // becomes 0.
  return util::env_unsigned("QUELMAR_EXACT_SCAN_MAX_WORK").value_or(kExactScanMaxWork);
}

bool TableCorpus::prefers_exact_scan() const {
  if (!turboquant_segments_.empty() || !vector_dim_ || *vector_dim_ == 0 || docs_.empty()) return false;
  // Dividing avoids overflowing the product. For example, the default 4,194,304 with dim 768
  // allows up to 5,461 documents.
  if (docs_.size() > exact_scan_max_work() / *vector_dim_) return false;
  // A graph with more nodes than memory holds documents reaches documents on disk that a scan
  // would miss.
  if (table_hnsw_ && table_hnsw_->size() > docs_.size()) return false;
  size_t in_segment_graphs = 0;
  for (const auto& [segment, graph] : segment_hnsw_) in_segment_graphs += graph.size();
  return in_segment_graphs <= docs_.size();
}

core::CandidateSet TableCorpus::vector_search(std::span<const float> query, size_t k) const {
  if (prefers_exact_scan()) {
    const auto all = packed_vectors();
    // The size checks repeat here because the packed dim is what the kernel reads.
    if (!all || k == 0 || query.size() != all->dim) return {};
    core::CandidateSet out;
    out.ids = all->ids;
    out.scores.resize(all->ids.size());
    // Scores every packed row against the query in one pass; scores stay aligned with ids.
    simd::dot_f32_packed(query.data(), all->dim, all->packed.data(), all->ids.size(), out.scores.data());
    keep_best(out, k);
    return out;
  }
  if (!turboquant_segments_.empty() && table_hnsw_ && table_hnsw_->size() >= kMinGraphDocs) {
    core::CandidateSet found = turboquant_search(query, k);
    // An empty result from the coded search falls through to the plain graph.
    if (!found.empty()) return found;
  }
  if (table_hnsw_ && table_hnsw_->size() >= kMinGraphDocs) return table_hnsw_->search(query, k);
  if (!segment_hnsw_.empty()) {
    core::CandidateSet all;
    const auto append = [&](const core::CandidateSet& part) {
      all.ids.insert(all.ids.end(), part.ids.begin(), part.ids.end());
      all.scores.insert(all.scores.end(), part.scores.begin(), part.scores.end());
    };
    // Each segment graph contributes its own top k, and the union is sorted and cut to k
    // afterwards.
    for (const auto& [s, graph] : segment_hnsw_) append(graph.search(query, k));
    // Segments too small for a graph are searched exactly rather than left out.
    if (k > 0 && vector_dim_ && query.size() == *vector_dim_) {
      std::map<uint32_t, ExactInput> rest;
      for (const auto& [id, doc] : docs_)
        if (searchable(doc) && !segment_hnsw_.count(doc.segment)) rest[doc.segment].add(id, *doc.embedding);
      for (auto& [s, in] : rest) append(std::move(in).best(query, k));
    }
    all.sort_by_score(true);
    truncate(all, k);
    return all;
  }
  // This fallback covers a table whose table graph has fewer than kMinGraphDocs nodes and that has
  // no segment graphs.
  return exact_search(query, k, [](const core::StoredDoc&) { return true; });
}

core::CandidateSet TableCorpus::segment_vector_search(std::span<const float> query, uint32_t segment,
                                                      size_t k) const {
  const auto graph = segment_hnsw_.find(segment);
  if (graph != segment_hnsw_.end()) return graph->second.search(query, k);
  // Without a graph, only the searchable documents of this segment are scored exactly.
  return exact_search(query, k, [segment](const core::StoredDoc& doc) { return doc.segment == segment; });
}

core::CandidateSet TableCorpus::sparse_search(const core::SparseWeights& query, size_t k, SparseMode mode) const {
  // Any mode other than kSeismic reads every posting.
  return sparse_.search(query, k, mode == SparseMode::kSeismic);
}

core::CandidateSet TableCorpus::segment_bm25(std::string_view query, uint32_t segment, size_t k) const {
  core::CandidateSet out;
  if (k == 0) return out;
  // Ranking the whole table, up to docs_.size() hits, keeps the segment's first k in global order;
  // scores are table-wide BM25 values.
  const core::CandidateSet ranked = sparse::bm25_search(bm25_, query, docs_.size());
  for (size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
    // Hits whose id is no longer stored are skipped.
    const auto it = docs_.find(ranked.ids[i]);
    if (it != docs_.end() && it->second.segment == segment) out.push(ranked.ids[i], ranked.scores[i]);
  }
  return out;
}

core::CandidateSet TableCorpus::metadata_filter(std::string_view field, std::string_view value,
                                                size_t limit) const {
  core::CandidateSet out;
  if (limit == 0) return out;
  // The field is copied into a std::string once for all lookups in the per-document metadata.
  const std::string key(field);
  for (const auto& [id, doc] : docs_) {
    const auto it = doc.metadata.find(key);
    if (it == doc.metadata.end() || it->second != value) continue;
    out.push(id, 1.0f);
    // The loop stops at `limit`, so the results are the lowest matching ids.
    if (out.size() >= limit) break;
  }
  return out;
}

core::CandidateSet TableCorpus::neighbors(DocId id, uint32_t depth) const {
  core::CandidateSet out;
  for_each_neighbor(id, depth, [&](DocId n) {
    // for_each_neighbor yields each reached id once, and this callback never stops the walk.
    out.push(n, kNeighborScore);
    return true;
  });
  return out;
}

std::string TableCorpus::expand_query_terms(std::string_view query) const {
  std::vector<std::string> terms = sparse::tokenize(tokenizer_, query);
  // `known` starts with the query's own tokens so that none of them is appended again.
  std::unordered_set<std::string> known(terms.begin(), terms.end());
  // Only the three best BM25 hits feed the expansion. A query with no hits returns its own tokens.
  const core::CandidateSet hits = sparse::bm25_search(bm25_, query, 3);
  for (DocId id : hits.ids) {
    const auto it = docs_.find(id);
    if (it == docs_.end()) continue;
    sparse::for_each_token(tokenizer_, it->second.text, [&](std::string_view t) {
      // Tokens of 3 bytes or fewer, and any already present, are skipped: "the" is dropped, and
      // "vector" is added once.
      if (t.size() <= 3 || known.count(std::string(t))) return;
      known.emplace(t);
      terms.emplace_back(t);
    });
  }
  // Terms keep their order, query tokens first, joined by single spaces; no terms gives an empty
  // string.
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out.push_back(' ');
    out += terms[i];
  }
  return out;
}

}  // namespace quelmar::index
