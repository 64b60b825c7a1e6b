#include "quelmar/dense/hnsw.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "quelmar/dense/score_order.h"
#include "quelmar/dense/visited_marks.h"
#include "quelmar/simd/kernels.h"
#include "quelmar/util/env.h"
#include "quelmar/util/huge_pages.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace quelmar::dense {

using hnsw::kMaxNeighbors;

namespace hnsw {

size_t ef_search() {
  const auto v = util::env_unsigned("QUELMAR_HNSW_EF_SEARCH");
  if (!v) return kDefaultEfSearch;
  return *v < 1 ? 1 : static_cast<size_t>(*v);
}

std::optional<GraphBuild> parse_graph_build(std::string_view text) {
  if (text == "exact") return GraphBuild::kExact;
  if (text == "diversified") return GraphBuild::kDiversified;
  return std::nullopt;
}

std::string_view graph_build_name(GraphBuild build) {
  return build == GraphBuild::kExact ? "exact" : "diversified";
}

GraphBuild default_graph_build() {
  const auto v = util::env_string("QUELMAR_GRAPH_BUILD");
  const auto parsed = v ? parse_graph_build(*v) : std::nullopt;
  return parsed.value_or(GraphBuild::kDiversified);
}

}  // namespace hnsw

namespace {

// The best 16 of the candidates offered in ascending node order: higher score first, equal scores keep
// the earlier node (the first 16 of a stable sort by score).
struct TopNeighbors {
  uint32_t node[kMaxNeighbors];
  float score[kMaxNeighbors];
  uint32_t len = 0;

  void offer(uint32_t j, float s) {
    if (len == kMaxNeighbors && !ranks_above(s, score[len - 1])) return;
    uint32_t p = len < kMaxNeighbors ? len : len - 1;
    while (p > 0 && ranks_above(s, score[p - 1])) {
      node[p] = node[p - 1];
      score[p] = score[p - 1];
      --p;
    }
    node[p] = j;
    score[p] = s;
    if (len < kMaxNeighbors) ++len;
  }
};

// Asks for the first cache lines of a vector that is about to be scored; the batch kernel walks all of
// its vectors in step, so the rest follows the hardware prefetcher.
inline void prefetch_head(const float* v, size_t dim) {
  const char* p = reinterpret_cast<const char*>(v);
  const size_t bytes = std::min<size_t>(dim * sizeof(float), 256);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// Below this many multiply-adds the candidate scoring of a build runs on the calling thread.
constexpr size_t kParallelWork = size_t{1} << 22;
// New nodes scored together against each packed block of 16 earlier vectors (two register tiles of 12
// rows with AVX-512, four of 6 with AVX2).
constexpr size_t kTileQueries = 24;

}  // namespace

std::optional<HnswIndex> HnswIndex::build(std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors,
                                          hnsw::GraphBuild how) {
  if (ids.empty() || vectors.empty() || vectors.front().empty()) return std::nullopt;
  HnswIndex index;
  if (!index.extend(std::move(ids), std::move(vectors), how)) return std::nullopt;
  return index;
}

bool HnswIndex::extend(std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors, hnsw::GraphBuild how) {
  if (ids.size() != vectors.size()) return false;
  if (ids.empty()) return true;
  const size_t dim = empty() ? vectors.front().size() : dim_;
  if (dim == 0 || dim > std::numeric_limits<uint32_t>::max()) return false;
  if (size() + ids.size() > std::numeric_limits<uint32_t>::max()) return false;
  for (const auto& v : vectors)
    if (v.size() != dim) return false;

  const size_t first = size();
  dim_ = static_cast<uint32_t>(dim);
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  // Grow by a quarter at least: a table that takes one document at a time must not copy all its vectors
  // on every add.
  const size_t need = vectors_.size() + vectors.size() * dim;
  if (vectors_.capacity() < need) vectors_.reserve(std::max(need, vectors_.capacity() + vectors_.capacity() / 4));
  for (auto& v : vectors) {
    vectors_.insert(vectors_.end(), v.begin(), v.end());
    std::vector<float>().swap(v);
  }
  neighbors_.resize(size() * kMaxNeighbors, 0);
  neighbor_count_.resize(size(), 0);
  advise_huge_pages();
  // An interrupted link leaves nodes without their lists: the caller drops the graph.
  return how == hnsw::GraphBuild::kExact ? link_exact(first) : link_diversified(first);
}

void HnswIndex::advise_huge_pages() {
  if (advised_[0] != vectors_.data()) {
    util::advise_huge_pages(vectors_.data(), vectors_.size() * sizeof(float), vectors_.capacity() * sizeof(float));
    advised_[0] = vectors_.data();
  }
  if (advised_[1] != neighbors_.data()) {
    util::advise_huge_pages(neighbors_.data(), neighbors_.size() * sizeof(uint32_t),
                            neighbors_.capacity() * sizeof(uint32_t));
    advised_[1] = neighbors_.data();
  }
}

void HnswIndex::set_neighbors(size_t node, std::span<const uint32_t> list) {
  std::copy(list.begin(), list.end(), neighbors_.data() + node * kMaxNeighbors);
  neighbor_count_[node] = static_cast<uint8_t>(list.size());
}

bool HnswIndex::link_exact(size_t first) {
  const size_t n = size();
  const size_t dim = dim_;
  const float* data = vectors_.data();

  // The neighbour choice of every new node depends only on the vectors, so it is computed up front (in
  // parallel for large builds): each new node against every earlier one, in ascending order.
  std::vector<TopNeighbors> tops(n - first);
  const size_t tiles = (n - first + kTileQueries - 1) / kTileQueries;
  auto score_tiles = [&](size_t tile_begin, size_t tile_end) {
    constexpr size_t kLanes = simd::kTileLanes;
    std::vector<float> packed(dim * kLanes), scores(kTileQueries * kLanes);
    const float* rows[kLanes];
    const float* queries[kTileQueries];
    for (size_t t = tile_begin; t < tile_end; ++t) {
      if (util::interrupt_requested()) return;
      const size_t a = first + t * kTileQueries;
      const size_t b = std::min(n, a + kTileQueries);
      // Blocks of 16 earlier rows, packed once and scored against every query of the tile after them.
      for (size_t r0 = 0; r0 + 1 < b; r0 += kLanes) {
        const size_t r1 = std::min(r0 + kLanes, b - 1);
        for (size_t v = r0; v < r1; ++v) rows[v - r0] = data + v * dim;
        simd::pack_block16(rows, r1 - r0, dim, packed.data());
        const size_t i0 = std::max(a, r0 + 1);
        for (size_t i = i0; i < b; ++i) queries[i - i0] = data + i * dim;
        simd::dot_f32_tile16(queries, b - i0, dim, packed.data(), scores.data());
        for (size_t i = i0; i < b; ++i) {
          const float* row_scores = scores.data() + (i - i0) * kLanes;
          TopNeighbors& top = tops[i - first];
          for (size_t j = r0; j < std::min(r1, i); ++j) top.offer(static_cast<uint32_t>(j), row_scores[j - r0]);
        }
      }
      util::advance_step(b - a);
    }
  };
  const size_t work = (n - first) * ((n + first) / 2) * dim;
  if (work < kParallelWork || tiles < 2) {
    score_tiles(0, tiles);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1),
                      [&](const tbb::blocked_range<size_t>& r) { score_tiles(r.begin(), r.end()); });
  }
  if (util::interrupt_requested()) return false;

  // Scores of the existing lists (dot(q, m) for each neighbour m of q) and of the entry with itself; the
  // products of a dot product commute, so the cached values equal the ones computed while building.
  std::vector<float> link_score(n * kMaxNeighbors, 0.0f);
  for (size_t q = 0; q < first; ++q) {
    const float* ptrs[kMaxNeighbors];
    const auto list = neighbors(q);
    for (size_t k = 0; k < list.size(); ++k) ptrs[k] = data + size_t{list[k]} * dim;
    simd::dot_f32_batch(data + q * dim, dim, {ptrs, list.size()}, link_score.data() + q * kMaxNeighbors);
  }
  auto self_score = [&](size_t node) {
    const float* p = data + node * dim;
    return simd::dot_f32({p, dim}, {p, dim});
  };
  float entry_self = first > 0 ? self_score(entry_) : 0.0f;

  for (size_t i = first; i < n; ++i) {
    if (i == 0) {
      neighbor_count_[0] = 0;
      entry_ = 0;
      entry_self = self_score(0);
      continue;
    }
    const TopNeighbors& top = tops[i - first];
    uint32_t* own = neighbors_.data() + i * kMaxNeighbors;
    float* own_score = link_score.data() + i * kMaxNeighbors;
    std::copy(top.node, top.node + top.len, own);
    std::copy(top.score, top.score + top.len, own_score);
    neighbor_count_[i] = static_cast<uint8_t>(top.len);

    // Back-links: i joins each chosen neighbour's list; a list that overflows keeps its best 16 by score
    // (stable, so equal scores keep their list order).
    for (uint32_t k = 0; k < top.len; ++k) {
      const size_t q = top.node[k];
      uint32_t* list = neighbors_.data() + q * kMaxNeighbors;
      float* list_score = link_score.data() + q * kMaxNeighbors;
      const size_t len = neighbor_count_[q];
      if (std::find(list, list + len, static_cast<uint32_t>(i)) != list + len) continue;
      if (len < kMaxNeighbors) {
        list[len] = static_cast<uint32_t>(i);
        list_score[len] = top.score[k];
        neighbor_count_[q] = static_cast<uint8_t>(len + 1);
        continue;
      }
      std::pair<uint32_t, float> all[kMaxNeighbors + 1];
      for (size_t t = 0; t < len; ++t) all[t] = {list[t], list_score[t]};
      all[len] = {static_cast<uint32_t>(i), top.score[k]};
      std::stable_sort(all, all + len + 1,
                       [](const auto& x, const auto& y) { return ranks_above(x.second, y.second); });
      for (size_t t = 0; t < kMaxNeighbors; ++t) {
        list[t] = all[t].first;
        list_score[t] = all[t].second;
      }
    }

    const float* v = data + i * dim;
    const float to_entry = simd::dot_f32({v, dim}, {data + size_t{entry_} * dim, dim});
    if (to_entry > entry_self) {
      entry_ = static_cast<uint32_t>(i);
      entry_self = self_score(i);
    }
  }
  return true;
}

util::Result<HnswIndex> HnswIndex::from_parts(uint32_t dim, std::vector<uint64_t> ids, std::vector<float> vectors,
                                              std::vector<std::vector<uint32_t>> neighbors, uint32_t entry) {
  auto malformed = [](const std::string& what) { return util::err("malformed hnsw index: " + what); };
  const size_t n = ids.size();
  if (n == 0) return malformed("no nodes");
  if (dim == 0) return malformed("dim 0");
  if (neighbors.size() != n || vectors.size() / dim != n || vectors.size() % dim != 0)
    return malformed("ids, vectors and neighbors disagree in length");
  if (entry >= n) return malformed("entry " + std::to_string(entry) + " out of range");
  HnswIndex index;
  index.dim_ = dim;
  index.entry_ = entry;
  index.ids_ = std::move(ids);
  index.vectors_ = std::move(vectors);
  index.neighbors_.assign(n * kMaxNeighbors, 0);
  index.neighbor_count_.assign(n, 0);
  for (size_t q = 0; q < n; ++q) {
    const auto& list = neighbors[q];
    if (list.size() > kMaxNeighbors)
      return malformed("node " + std::to_string(q) + " has " + std::to_string(list.size()) + " neighbors");
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k] >= n) return malformed("neighbor " + std::to_string(list[k]) + " out of range");
      index.neighbors_[q * kMaxNeighbors + k] = list[k];
    }
    index.neighbor_count_[q] = static_cast<uint8_t>(list.size());
  }
  index.medoid_at_ = n;  // the stored entry stands until the graph has grown
  index.advise_huge_pages();
  return index;
}

template <typename ScoreBatch>
core::CandidateSet HnswIndex::walk(size_t k, ScoreBatch&& score) const {
  const size_t n = size();
  if (n == 0 || k == 0) return {};
  // The walk returns expanded nodes only, so it expands at least k of them: a deep page is never cut at ef.
  const size_t budget = std::max(hnsw::ef_search(), k);

  // The frontier is a heap ordered as a stable re-sort would order it: best score first, equal scores in
  // the order they entered the frontier.
  struct Item {
    float score;
    uint64_t seq;
    uint32_t node;
  };
  auto lower_priority = [](const Item& a, const Item& b) {
    if (ranks_above(b.score, a.score)) return true;
    if (ranks_above(a.score, b.score)) return false;
    return a.seq > b.seq;
  };
  VisitedScope visited(n);
  std::vector<Item> frontier;
  std::vector<std::pair<uint32_t, float>> expanded;
  expanded.reserve(std::min(budget, n));
  uint64_t seq = 0;

  uint32_t batch[kMaxNeighbors];
  float scores[kMaxNeighbors];
  batch[0] = entry_;
  score(batch, 1, scores);
  visited->visit(entry_);
  frontier.push_back({scores[0], seq++, entry_});

  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), lower_priority);
    const Item u = frontier.back();
    frontier.pop_back();
    expanded.emplace_back(u.node, u.score);
    size_t m = 0;
    for (uint32_t nb : neighbors(u.node))
      if (visited->visit(nb)) batch[m++] = nb;
    if (m) score(batch, m, scores);
    for (size_t t = 0; t < m; ++t) {
      frontier.push_back({scores[t], seq++, batch[t]});
      std::push_heap(frontier.begin(), frontier.end(), lower_priority);
    }
    if (expanded.size() >= budget) break;
    // The next node to expand is known now: fetch its neighbour list while this one's results settle.
    if (!frontier.empty()) __builtin_prefetch(neighbors_.data() + size_t{frontier.front().node} * kMaxNeighbors);
  }

  std::stable_sort(expanded.begin(), expanded.end(),
                   [](const auto& a, const auto& b) { return ranks_above(a.second, b.second); });
  const size_t out_len = std::min(k, expanded.size());
  auto out = core::CandidateSet::with_capacity(out_len);
  for (size_t t = 0; t < out_len; ++t) out.push(ids_[expanded[t].first], expanded[t].second);
  return out;
}

core::CandidateSet HnswIndex::search(std::span<const float> query, size_t k) const {
  if (empty() || k == 0 || query.size() != dim_) return {};
  const float* data = vectors_.data();
  const size_t dim = dim_;
  return walk(k, [&](const uint32_t* nodes, size_t m, float* out) {
    const float* ptrs[kMaxNeighbors];
    for (size_t t = 0; t < m; ++t) {
      ptrs[t] = data + size_t{nodes[t]} * dim;
      prefetch_head(ptrs[t], dim);
    }
    simd::dot_f32_batch(query.data(), dim, {ptrs, m}, out);
  });
}

core::CandidateSet HnswIndex::search_with_batch(size_t k, const BatchScorer& scorer) const {
  return walk(k, [&](const uint32_t* nodes, size_t m, float* out) { scorer({nodes, m}, out); });
}

core::CandidateSet HnswIndex::search_with(size_t k, const std::function<float(size_t)>& scorer) const {
  return walk(k, [&](const uint32_t* nodes, size_t m, float* out) {
    for (size_t t = 0; t < m; ++t) out[t] = scorer(nodes[t]);
  });
}

}  // namespace quelmar::dense
