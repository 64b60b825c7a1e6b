// HnswIndex: the single-layer proximity graph over a table's or segment's embeddings. Similarity is the
// raw dot product (higher is better); every node keeps at most 16 neighbours; a query is a best-first walk
// from one entry node that expands a fixed number of nodes.
//
// QHM1 blob (the DiskANN codec stores the same archive under QDA1). Root record, 32 bytes, alignment 4:
//   0  dim        u32
//   4  ids        list of u64
//   12 vectors    list of list references (8 bytes each), each a list of f32
//   20 neighbors  list of list references, each a list of u32 node numbers
//   28 entry      u32
// Payload, front to back: id array (8-aligned, at 0); components of vector 0, 1, ...; the n vector list
// references; node numbers of neighbour list 0, 1, ...; the n neighbour list references; the root.
//
// Two builds, both deterministic for a given input:
// - exact: each new node keeps its 16 most similar earlier nodes, found by comparing it with all of them;
//   extending the graph of the first m nodes with the rest gives exactly the graph built at once.
// - diversified (the default): each new node's candidates come from a walk of the graph built so far and
//   a candidate is kept only when it is closer to the node than to every neighbour already kept (relaxed
//   by a factor alpha); back-links are pruned the same way and the entry is the node nearest the centroid
//   (after an extend, of the graph as it was when it last grew by an eighth).
//   Nodes are inserted in batches whose bounds depend only on node positions, each batch in parallel
//   against the graph of the nodes before it, so the graph does not depend on the thread count either.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/util/status.h"

namespace quelmar::dense {

namespace hnsw {

inline constexpr size_t kMaxNeighbors = 16;
inline constexpr size_t kDefaultEfSearch = 64;

enum class GraphBuild : uint8_t { kDiversified, kExact };

inline constexpr const char* kGraphBuildNamesError = "graph_build must be 'exact' or 'diversified'";

// "exact" or "diversified"; nothing for any other text.
std::optional<GraphBuild> parse_graph_build(std::string_view text);
std::string_view graph_build_name(GraphBuild build);
// QUELMAR_GRAPH_BUILD when it names a build, otherwise the diversified build. Read on every call.
GraphBuild default_graph_build();

// Nodes expanded per search: QUELMAR_HNSW_EF_SEARCH (unsigned decimal, optional "+"), at least 1; unset or
// unparsable gives 64. Read on every call.
size_t ef_search();

}  // namespace hnsw

class HnswIndex {
 public:
  // An index without nodes: every search on it is empty.
  HnswIndex() = default;

  // Builds the graph over the vectors in order. Nothing when the lists are empty or differ in length,
  // the first vector is empty, or a vector's length differs from the first one's.
  static std::optional<HnswIndex> build(std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors,
                                        hnsw::GraphBuild how = hnsw::default_graph_build());

  // Appends nodes as if they had come after the existing ones in the build input. With the exact build
  // the result equals the build over the concatenated lists; the diversified build inserts them into the
  // graph as it stands. False (and no change) when the lists differ in length or a vector's length differs
  // from the index's (from the first new vector's when the index is empty, which must then not be empty).
  bool extend(std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors,
              hnsw::GraphBuild how = hnsw::default_graph_build());

  // Checks the invariants of a graph read from a file: at least one node, dim >= 1, one vector of dim
  // components per id, one neighbour list per id of at most 16 node numbers below n, entry below n.
  static util::Result<HnswIndex> from_parts(uint32_t dim, std::vector<uint64_t> ids, std::vector<float> vectors,
                                            std::vector<std::vector<uint32_t>> neighbors, uint32_t entry);

  // At most k (id, dot product) pairs, best first. Empty when there are no nodes, k is 0 or the query's
  // length is not dim.
  core::CandidateSet search(std::span<const float> query, size_t k) const;

  // The same walk with scores from `scorer` (node number -> score); no dimension check.
  core::CandidateSet search_with(size_t k, const std::function<float(size_t)>& scorer) const;

  // The same walk, scoring the up to 16 nodes reached at each step in one call: out[t] is the score of
  // nodes[t]. Lets scorers work on several nodes at once; the result equals search_with's.
  using BatchScorer = std::function<void(std::span<const uint32_t> nodes, float* out)>;
  core::CandidateSet search_with_batch(size_t k, const BatchScorer& scorer) const;

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  uint32_t dim() const { return dim_; }
  uint32_t entry() const { return entry_; }
  const std::vector<uint64_t>& ids() const { return ids_; }
  // All vectors, row-major, dim components each.
  const std::vector<float>& flat_vectors() const { return vectors_; }
  std::span<const float> vector(size_t node) const { return {vectors_.data() + node * dim_, dim_}; }
  std::span<const uint32_t> neighbors(size_t node) const {
    return {neighbors_.data() + node * hnsw::kMaxNeighbors, neighbor_count_[node]};
  }

  // The graph and its vectors; what the build keeps to make later extends cheap is not compared.
  bool operator==(const HnswIndex& o) const {
    return dim_ == o.dim_ && entry_ == o.entry_ && ids_ == o.ids_ && vectors_ == o.vectors_ &&
           neighbors_ == o.neighbors_ && neighbor_count_ == o.neighbor_count_;
  }

 private:
  template <typename ScoreBatch>
  core::CandidateSet walk(size_t k, ScoreBatch&& score) const;
  // Link nodes first .. size()-1 into the graph of the nodes before them.
  // False when an interrupt stopped the linking: the nodes from `first` on are then not all linked.
  bool link_exact(size_t first);
  bool link_diversified(size_t first);  // in hnsw_diversified.cc
  void set_neighbors(size_t node, std::span<const uint32_t> list);
  // Walks reach vectors and lists at random places: large tables get huge pages. Only arrays not advised
  // before are, so an add that did not move them costs nothing here.
  void advise_huge_pages();

  uint32_t dim_ = 0;
  uint32_t entry_ = 0;
  std::vector<uint64_t> ids_;
  std::vector<float> vectors_;            // n * dim
  std::vector<uint32_t> neighbors_;       // n * 16 slots
  std::vector<uint8_t> neighbor_count_;   // n
  // Kept by the diversified build between extends, so that adding one node costs what linking it costs:
  std::vector<float> sqnorms_;            // squared norms of the first sqnorms_.size() nodes
  size_t medoid_at_ = 0;                  // graph size when the entry was last placed at the medoid
  const void* advised_[2] = {nullptr, nullptr};  // vectors_ and neighbors_ buffers given huge-page advice
};

namespace hnsw {

// Blob codec of the graph archive under a given magic (QHM1 here, QDA1 for the DiskANN codec).
util::Result<std::string> encode_graph_blob(std::string_view magic, const HnswIndex& index);
util::Result<HnswIndex> decode_graph_blob(std::string_view magic, std::string_view bytes);

util::Result<std::string> encode_index(const HnswIndex& index);
// The container checks with magic QHM1, archive validation, then the graph invariants.
util::Result<HnswIndex> decode_index(std::string_view bytes);
// The blob-writing procedure with magic QHM1.
util::Status write_index_file(const std::string& path, const HnswIndex& index, bool durable = true);

}  // namespace hnsw
}  // namespace quelmar::dense
