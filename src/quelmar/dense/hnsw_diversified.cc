// The diversified graph build: insertion by walking the graph built so far, neighbour choice by a
// relaxed diversity rule, back-links pruned by the same rule, the entry at the medoid.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <queue>
#include <vector>

#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/score_order.h"
#include "quelmar/dense/visited_marks.h"
#include "quelmar/simd/kernels.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace quelmar::dense {

using hnsw::kMaxNeighbors;

namespace {

// The first nodes are inserted one at a time against every earlier node: their graph is too small to walk.
constexpr size_t kSeedNodes = 64;
// Candidates gathered by the walk for each inserted node.
constexpr size_t kBuildBeam = 200;
// A candidate is dropped when a kept neighbour p has alpha * d(p, c) < d(node, c). Above 1 it keeps
// some longer edges, which let a walk leave a cluster. (Strictly less: copies of one vector, at distance
// 0 from each other, must not prune one another away, or a set of duplicates falls apart.)
constexpr float kAlpha = 1.1f;
// Batch sizes: an eighth of the graph built so far, at most this many nodes.
constexpr size_t kBatchDivisor = 8;
constexpr size_t kMaxBatch = 1024;
// Up to this many components the medoid is placed again after every extend.
constexpr size_t kCheapMedoid = size_t{1} << 18;

struct Cand {
  float score;  // dot product with the node being linked
  uint32_t node;
};

// Best first; equal scores by node number, so every order below is total and reproducible.
inline bool better(const Cand& a, const Cand& b) {
  if (ranks_above(a.score, b.score)) return true;
  if (ranks_above(b.score, a.score)) return false;
  return a.node < b.node;
}

struct Worse {
  bool operator()(const Cand& a, const Cand& b) const { return better(b, a); }
};
struct Better {
  bool operator()(const Cand& a, const Cand& b) const { return better(a, b); }
};

// The end of the batch that starts at `start`; bounds depend only on positions.
size_t batch_end(size_t start, size_t n) {
  if (start < kSeedNodes) return start + 1;
  return std::min(n, start + std::clamp<size_t>(start / kBatchDivisor, 1, kMaxBatch));
}

}  // namespace

// Everything one diversified linking pass needs; lives for one call of link_diversified.
class DiversifiedLinker {
 public:
  // `sqnorm` holds the squared norm of each of the n nodes.
  DiversifiedLinker(const float* data, size_t dim, size_t n, const float* sqnorm)
      : data_(data), dim_(dim), n_(n), sqnorm_(sqnorm) {}

  const float* vec(size_t node) const { return data_ + node * dim_; }

  // The up to `beam` best nodes reachable from `entry`, best first: a best-first walk that stops once the
  // best unexpanded node is worse than every one of the `beam` best found.
  void walk(const HnswIndex& g, uint32_t entry, const float* q, size_t beam, std::vector<Cand>& out) const {
    VisitedScope visited(n_);
    std::priority_queue<Cand, std::vector<Cand>, Worse> frontier;  // best on top
    std::priority_queue<Cand, std::vector<Cand>, Better> found;    // worst on top
    const Cand start{simd::dot_f32({q, dim_}, {vec(entry), dim_}), entry};
    visited->visit(entry);
    frontier.push(start);
    found.push(start);
    uint32_t batch[kMaxNeighbors];
    const float* ptrs[kMaxNeighbors];
    float scores[kMaxNeighbors];
    while (!frontier.empty()) {
      const Cand c = frontier.top();
      if (found.size() >= beam && better(found.top(), c)) break;
      frontier.pop();
      size_t m = 0;
      for (uint32_t nb : g.neighbors(c.node))
        if (visited->visit(nb)) {
          batch[m] = nb;
          ptrs[m++] = vec(nb);
        }
      if (m == 0) continue;
      simd::dot_f32_batch(q, dim_, {ptrs, m}, scores);
      for (size_t t = 0; t < m; ++t) {
        const Cand x{scores[t], batch[t]};
        if (found.size() < beam || better(x, found.top())) {
          frontier.push(x);
          found.push(x);
          if (found.size() > beam) found.pop();
        }
      }
    }
    out.clear();
    out.reserve(found.size());
    while (!found.empty()) {
      out.push_back(found.top());
      found.pop();
    }
    std::reverse(out.begin(), out.end());
  }

  // Keeps, from candidates sorted best first, each one that no kept neighbour p dominates
  // (alpha * d(p, c) < d(node, c), squared Euclidean distances from dot products), at most 16.
  void prune(size_t node, const std::vector<Cand>& cands, std::vector<uint32_t>& kept) const {
    kept.clear();
    std::vector<uint8_t> alive(cands.size(), 1);
    std::vector<const float*> ptrs;
    std::vector<size_t> which;
    std::vector<float> dots;
    for (size_t i = 0; i < cands.size() && kept.size() < kMaxNeighbors; ++i) {
      if (!alive[i]) continue;
      const uint32_t p = cands[i].node;
      kept.push_back(p);
      if (kept.size() == kMaxNeighbors) break;
      ptrs.clear();
      which.clear();
      for (size_t j = i + 1; j < cands.size(); ++j)
        if (alive[j]) {
          ptrs.push_back(vec(cands[j].node));
          which.push_back(j);
        }
      if (ptrs.empty()) break;
      dots.resize(ptrs.size());
      simd::dot_f32_batch(vec(p), dim_, ptrs, dots.data());
      for (size_t t = 0; t < which.size(); ++t) {
        const Cand& r = cands[which[t]];
        const float to_kept = sqnorm_[p] + sqnorm_[r.node] - 2.0f * dots[t];
        const float to_node = sqnorm_[node] + sqnorm_[r.node] - 2.0f * r.score;
        if (kAlpha * to_kept < to_node) alive[which[t]] = 0;
      }
    }
  }

  // Candidates: the given nodes scored against `node`, best first.
  std::vector<Cand> scored(size_t node, std::span<const uint32_t> nodes) const {
    std::vector<const float*> ptrs(nodes.size());
    for (size_t t = 0; t < nodes.size(); ++t) ptrs[t] = vec(nodes[t]);
    std::vector<float> s(nodes.size());
    simd::dot_f32_batch(vec(node), dim_, ptrs, s.data());
    std::vector<Cand> out(nodes.size());
    for (size_t t = 0; t < nodes.size(); ++t) out[t] = {s[t], nodes[t]};
    std::sort(out.begin(), out.end(), Better{});
    return out;
  }

  // The node nearest the centroid of nodes 0 .. count-1 (the lowest number among equals).
  uint32_t medoid(size_t count) const {
    std::vector<double> centre(dim_, 0.0);
    for (size_t i = 0; i < count; ++i)
      for (size_t k = 0; k < dim_; ++k) centre[k] += vec(i)[k];
    for (auto& c : centre) c /= static_cast<double>(count);
    uint32_t best = 0;
    double best_d = 0.0;
    for (size_t i = 0; i < count; ++i) {
      double d = 0.0;
      for (size_t k = 0; k < dim_; ++k) {
        const double x = vec(i)[k] - centre[k];
        d += x * x;
      }
      if (i == 0 || d < best_d) {
        best = static_cast<uint32_t>(i);
        best_d = d;
      }
    }
    return best;
  }

 private:
  const float* data_;
  size_t dim_;
  size_t n_;
  const float* sqnorm_;
};

bool HnswIndex::link_diversified(size_t first) {
  const size_t n = size();
  if (first >= n) return true;
  // Norms of earlier nodes were kept by earlier extends (a graph read from a file starts without them).
  sqnorms_.reserve(n);
  for (size_t i = sqnorms_.size(); i < n; ++i) {
    const std::span<const float> v = vector(i);
    sqnorms_.push_back(simd::dot_f32(v, v));
  }
  DiversifiedLinker linker(vectors_.data(), dim_, n, sqnorms_.data());

  // Node `target` gains links from `sources` (ascending, all new to the graph); a list that would pass 16
  // is pruned over its old and new members.
  auto add_back_links = [&](uint32_t target, std::span<const uint32_t> sources) {
    const auto old = neighbors(target);
    std::vector<uint32_t> all(old.begin(), old.end());
    for (uint32_t s : sources)
      if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
    if (all.size() == old.size()) return;
    if (all.size() <= kMaxNeighbors) {
      set_neighbors(target, all);
      return;
    }
    std::vector<uint32_t> kept;
    linker.prune(target, linker.scored(target, all), kept);
    set_neighbors(target, kept);
  };

  size_t medoid_at = medoid_at_;
  std::vector<uint32_t> kept;
  for (size_t a = first; a < n;) {
    // A batch links at most a few hundred nodes: checked this often, a stop request is answered at once.
    if (util::interrupt_requested()) return false;
    const size_t b = batch_end(a, n);
    if (a < kSeedNodes) {
      // Small graph: the candidates are all earlier nodes.
      std::vector<uint32_t> earlier(a);
      for (size_t j = 0; j < a; ++j) earlier[j] = static_cast<uint32_t>(j);
      linker.prune(a, linker.scored(a, earlier), kept);
      set_neighbors(a, kept);
      const uint32_t self = static_cast<uint32_t>(a);
      for (uint32_t p : kept) add_back_links(p, {&self, 1});
    } else {
      if (a >= 2 * medoid_at) {
        entry_ = linker.medoid(a);
        medoid_at = a;
      }
      // Every node of the batch against the graph of the nodes before the batch: the lists read are
      // those of earlier nodes, which no task writes, so the tasks are independent.
      tbb::parallel_for(tbb::blocked_range<size_t>(a, b, 4), [&](const tbb::blocked_range<size_t>& r) {
        std::vector<Cand> c;
        std::vector<uint32_t> k;
        for (size_t x = r.begin(); x < r.end(); ++x) {
          linker.walk(*this, entry_, linker.vec(x), kBuildBeam, c);
          linker.prune(x, c, k);
          set_neighbors(x, k);
        }
      });
      // Back-links, grouped by target and in ascending source order, so each target's list is decided
      // by one task from the same input whatever the scheduling.
      std::vector<std::pair<uint32_t, uint32_t>> links;
      for (size_t x = a; x < b; ++x)
        for (uint32_t p : neighbors(x)) links.emplace_back(p, static_cast<uint32_t>(x));
      std::sort(links.begin(), links.end());
      std::vector<size_t> starts;
      for (size_t t = 0; t < links.size(); ++t)
        if (t == 0 || links[t].first != links[t - 1].first) starts.push_back(t);
      starts.push_back(links.size());
      tbb::parallel_for(tbb::blocked_range<size_t>(0, starts.size() - 1, 16), [&](const tbb::blocked_range<size_t>& r) {
        std::vector<uint32_t> sources;
        for (size_t g = r.begin(); g < r.end(); ++g) {
          sources.clear();
          for (size_t t = starts[g]; t < starts[g + 1]; ++t) sources.push_back(links[t].second);
          add_back_links(links[starts[g]].first, sources);
        }
      });
    }
    util::advance_step(b - a);
    a = b;
  }
  // Finding the medoid reads every vector: beyond small graphs an extend moves the entry once the graph
  // has grown by an eighth since it was placed, not on every add.
  if (first == 0 || n * dim_ <= kCheapMedoid || n >= medoid_at + medoid_at / 8) {
    entry_ = linker.medoid(n);
    medoid_at = n;
  }
  medoid_at_ = medoid_at;
  return true;
}

}  // namespace quelmar::dense
