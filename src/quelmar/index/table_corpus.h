// One table's in-memory documents and the indexes built over them: BM25, the chain graph of consecutive
// ids, and the vector indexes. Assigns document ids and answers the table-level queries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/turboquant.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/sparse_weighted.h"

namespace quelmar::index {

using core::DocId;

// Graph indexes are built, and the table graph searched, only from this many documents / nodes on.
inline constexpr size_t kMinGraphDocs = 32;
// A segment keeps a graph only when it holds at least this many vectors.
inline constexpr size_t kMinSegmentGraphVectors = 8;
// The engine splits every table's documents into this many in-memory segments (id modulo the count),
// each with its own graph. The count is fixed: were it taken from something that changes, such as the
// number of segment files, a rebuild would assign documents to segments that no graph or search visits.
inline constexpr uint32_t kGraphPartitions = 4;
// Up to this much work per query (stored vectors x vector length) a table's vectors are scanned exactly
// instead of walking a graph: at that size the batch kernel is as fast as a walk, and exact.
// QUELMAR_EXACT_SCAN_MAX_WORK overrides it (0: always walk the graphs).
inline constexpr uint64_t kExactScanMaxWork = uint64_t{1} << 22;
uint64_t exact_scan_max_work();
// Score of every neighbour reached over the chain graph.
inline constexpr float kNeighborScore = 0.4f;

// How a learned-sparse query walks the postings: "splade" reads every posting, "seismic" only the
// highest-weight ones of long lists.
enum class SparseMode : uint8_t { kSplade = 0, kSeismic = 1 };

// A value derived from the searchable embeddings, built on first use and dropped whenever a document is
// stored. Copies of a corpus start without it.
template <typename T>
class DerivedVectorCache {
 public:
  DerivedVectorCache() = default;
  DerivedVectorCache(const DerivedVectorCache&) {}
  DerivedVectorCache& operator=(const DerivedVectorCache&) {
    clear();
    return *this;
  }
  template <typename Build>
  std::shared_ptr<const T> get(Build&& build) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) value_ = build();
    return value_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const T> value_;
};

// The searchable embeddings packed 16 to a block (simd::pack_rows16), so that an exact scan reads each
// component once for 16 documents instead of transposing rows for every query.
struct PackedVectors {
  size_t dim = 0;
  std::vector<DocId> ids;
  std::vector<float> packed;
};

class TableCorpus {
 public:
  using Docs = std::map<DocId, core::StoredDoc>;

  // ---- reads ----
  // Length of the first embedding ever inserted.
  std::optional<uint64_t> vector_dim() const { return vector_dim_; }
  // The id the next inserted document receives; greater than every id in docs().
  uint64_t next_id() const { return next_id_; }
  const Docs& docs() const { return docs_; }
  // Every metadata field a stored document has had (fields of deleted documents stay).
  const std::set<std::string, std::less<>>& field_names() const { return field_names_; }
  const sparse::Bm25Index& bm25() const { return bm25_; }
  // The tokenizer of every lexical feature of the table (indexing, queries, snippets).
  sparse::TokenizerKind tokenizer() const { return tokenizer_; }
  const sparse::SparseWeightedIndex& sparse_index() const { return sparse_; }
  // For every id n > 0 inserted with chain edges, in insertion order: (n-1, n) and (n, n-1).
  std::vector<std::pair<DocId, DocId>> chain_edges() const;
  // Whether the vector dim is set or any document has an embedding.
  bool has_vectors() const;
  const std::optional<dense::HnswIndex>& table_hnsw() const { return table_hnsw_; }
  const std::optional<dense::HnswIndex>& diskann_graph() const { return diskann_; }
  const std::map<uint32_t, dense::HnswIndex>& segment_hnsw() const { return segment_hnsw_; }
  // Whether a vector search scans every stored vector exactly rather than walking a graph: the table is
  // small enough for that to cost no more than a walk, and no compressed-vector codec was asked for.
  // Only while memory holds every document a graph was built over: a bulk-loaded table's graphs reach
  // documents that stay on disk.
  bool prefers_exact_scan() const;
  // Coded vectors per on-disk segment; present only after a restore.
  const std::vector<dense::TurboQuantSnapshot>& turboquant_segments() const { return turboquant_segments_; }

  // ---- insertion ----
  // Assigns consecutive ids from next_id() and indexes each document (BM25, learned sparse weights,
  // chain edges, unless the flags skip them); unless dense rebuilds are deferred, rebuilds the vector indexes afterwards.
  // Returns the number inserted. `segments` is the in-memory segment count (0 counts as 1).
  size_t add_documents(std::vector<core::IngestDoc> docs, uint32_t segments, const core::IngestFlags& flags);
  // Makes the next assigned id at least `next`: ids held only on disk must not be handed out again.
  void reserve_ids_below(DocId next) { next_id_ = std::max(next_id_, next); }
  // Stores a document loaded from disk under its id without touching any index.
  void insert_stored(DocId id, core::IngestDoc doc, uint32_t segments);

  // Drops the documents (a merge purged their rows and their tombstones) and rebuilds the indexes that
  // held them; segment graphs are cleared for the caller to rebuild. Returns how many were held.
  size_t remove_documents(const std::vector<DocId>& ids);

  // Chooses the table's tokenizer; BM25 is re-indexed when the kind changes.
  void set_tokenizer(sparse::TokenizerKind kind);

  // ---- rebuilds ----
  // Re-indexes every text in ascending id order, then rebuilds the table graph.
  void rebuild_bm25();
  // Re-adds every non-empty sparse weight map in ascending id order.
  void rebuild_sparse();
  // The graph over every document whose embedding has the vector dim, in ascending id order; absent
  // when there is none. The DiskANN graph is built from the same input.
  void rebuild_hnsw();
  void rebuild_diskann();
  // One graph per segment 0 .. segments-1 over its documents' embeddings, kept when it has >= 8 nodes.
  void rebuild_segment_hnsw(uint32_t segments);
  // How the graphs are built from now on: the table's setting, or absent for the process default
  // (QUELMAR_GRAPH_BUILD). Graphs built another way are rebuilt wholesale at the next rebuild.
  void set_graph_build(std::optional<dense::hnsw::GraphBuild> build) { graph_build_setting_ = build; }
  dense::hnsw::GraphBuild graph_build() const {
    return graph_build_setting_.value_or(dense::hnsw::default_graph_build());
  }

  // ---- restores (replace the named index) ----
  void restore_bm25(sparse::Bm25Snapshot snapshot);
  void restore_sparse(sparse::SparseSnapshot snapshot);
  // Gives a stored document the learned-sparse weights its log record carried, unless the index
  // restored from its file holds them already; whether anything changed.
  bool add_logged_sparse(DocId id, const core::SparseWeights& weights);
  // A restored graph that holds exactly the searchable documents, in id order, is extended by later adds;
  // any other is rebuilt by the next add.
  void restore_hnsw(dense::HnswIndex graph);
  void restore_diskann(dense::HnswIndex graph);
  // Inserts each (segment, graph) pair, replacing a graph of the same segment. With `complete` the graphs
  // hold exactly the searchable documents of their segments, and later adds extend them.
  void restore_segment_hnsw(std::vector<std::pair<uint32_t, dense::HnswIndex>> graphs, bool complete = false);
  // Replaces the whole list.
  void restore_turboquant_segments(std::vector<dense::TurboQuantSnapshot> segments);

  // ---- searches (scores higher is better) ----
  // The k best documents for `query` by dot product. With coded segments and a table graph of >= 32
  // nodes: the graph walked with each segment's estimated scores, re-ranked by exact dot products
  // (falling through when that finds nothing); else the table graph when it has >= 32 nodes; else the
  // segment graphs (segments without one searched exactly); else exact search. Only embeddings of the
  // vector dim are scored exactly.
  core::CandidateSet vector_search(std::span<const float> query, size_t k) const;
  // The segment's graph when it has one, otherwise exact search over the segment's documents.
  core::CandidateSet segment_vector_search(std::span<const float> query, uint32_t segment, size_t k) const;
  // Top k of the learned sparse index by dot product with the query's weights.
  core::CandidateSet sparse_search(const core::SparseWeights& query, size_t k, SparseMode mode) const;
  // BM25 ranking over the whole table (k1 1.2, b 0.75) restricted to the documents of `segment`; first k.
  core::CandidateSet segment_bm25(std::string_view query, uint32_t segment, size_t k) const;
  // Documents whose metadata maps `field` to exactly `value`, score 1.0, in id order, at most `limit`.
  core::CandidateSet metadata_filter(std::string_view field, std::string_view value, size_t limit) const;
  // Breadth-first over the chain graph from `id` for `depth` levels; every newly reached id once, score 0.4.
  core::CandidateSet neighbors(DocId id, uint32_t depth) const;
  // The same walk, handing each reached id to `f` in result order until `f` returns false.
  template <typename F>
  void for_each_neighbor(DocId id, uint32_t depth, F&& f) const;
  // The query's tokens followed by the tokens longer than 3 bytes of the 3 best BM25 hits that are not
  // yet among them, joined with single spaces.
  std::string expand_query_terms(std::string_view query) const;

 private:
  void insert_at(DocId id, core::IngestDoc doc, uint32_t segments, const core::IngestFlags& flags);
  void store(DocId id, core::IngestDoc doc, uint32_t segments);
  bool has_chain_head(DocId n) const;
  bool searchable(const core::StoredDoc& doc) const {
    return doc.embedding && vector_dim_ && doc.embedding->size() == *vector_dim_;
  }
  // `graph`, which is the build over the searchable documents with id < `built_below` (when set), made
  // the build over all of them with the fewest comparisons: ids only grow, so extending the graph with
  // the later documents in id order gives exactly the graph built from scratch.
  void refresh_graph(std::optional<dense::HnswIndex>& graph, std::optional<DocId>& built_below);
  // What a restored graph was built from: every document below next_id_ when `complete`, unknown otherwise.
  std::optional<DocId> restored_below(bool complete);
  bool holds_every_searchable(const dense::HnswIndex& graph) const;
  // The build the next graph work uses; forgets what the graphs were built from when it differs from the
  // one they were built with, so that no graph mixes two builds.
  dense::hnsw::GraphBuild current_graph_build();
  // Exact search over the searchable documents that `keep` accepts: dot product, best k.
  template <typename Keep>
  core::CandidateSet exact_search(std::span<const float> query, size_t k, Keep&& keep) const;
  core::CandidateSet turboquant_search(std::span<const float> query, size_t k) const;
  // Every searchable embedding in one contiguous snapshot, in id order; built on first use and dropped
  // whenever a document is stored.
  std::shared_ptr<const dense::VectorSnapshot> raw_snapshot() const;
  std::shared_ptr<const PackedVectors> packed_vectors() const;

  std::optional<uint64_t> vector_dim_;
  // Ids n whose edges (n-1, n), (n, n-1) were appended, in insertion order. Ids are only ever inserted
  // with edges at the next id, so the list is strictly ascending and the edges touching a node x are
  // those of heads x and x + 1, in that order.
  std::vector<DocId> chain_heads_;
  std::optional<dense::HnswIndex> table_hnsw_;
  std::optional<dense::HnswIndex> diskann_;
  std::map<uint32_t, dense::HnswIndex> segment_hnsw_;
  std::vector<dense::TurboQuantSnapshot> turboquant_segments_;
  // The embeddings as one snapshot (compressed-vector re-scoring) and packed (exact scans).
  DerivedVectorCache<dense::VectorSnapshot> raw_vectors_;
  DerivedVectorCache<PackedVectors> packed_vectors_;
  sparse::SparseWeightedIndex sparse_;
  sparse::TokenizerKind tokenizer_ = sparse::TokenizerKind::kAscii;
  sparse::Bm25Index bm25_;
  Docs docs_;
  std::set<std::string, std::less<>> field_names_;
  uint64_t next_id_ = 0;

  // What each graph was last built from: the searchable documents with id below the value. Cleared when a
  // graph is restored from elsewhere or a document below the value is stored again.
  std::optional<DocId> hnsw_built_below_;
  std::optional<DocId> diskann_built_below_;
  std::optional<DocId> segments_built_below_;
  std::optional<dense::hnsw::GraphBuild> graph_build_setting_;
  std::optional<dense::hnsw::GraphBuild> graphs_built_with_;
};

template <typename F>
void TableCorpus::for_each_neighbor(DocId id, uint32_t depth, F&& f) const {
  // Every edge joins x and x + 1, so the ids reached so far always form one interval around `id`.
  DocId lo = id, hi = id;
  std::vector<DocId> frontier{id}, next;
  for (uint32_t level = 0; level < depth; ++level) {
    next.clear();
    for (DocId node : frontier) {
      // Head `node` contributes (node-1, node) and (node, node-1); head node+1 the two edges to node+1.
      DocId others[2];
      int count = 0;
      if (has_chain_head(node)) others[count++] = node - 1;
      if (node != UINT64_MAX && has_chain_head(node + 1)) others[count++] = node + 1;
      for (int i = 0; i < count; ++i) {
        const DocId x = others[i];
        if (x >= lo && x <= hi) continue;
        (x < lo ? lo : hi) = x;
        if (!f(x)) return;
        next.push_back(x);
      }
    }
    if (next.empty()) return;
    frontier.swap(next);
  }
}

}  // namespace quelmar::index
