// The two graph builds: the exhaustive one must keep producing exactly the bytes it always did; the
// diversified one must reach high recall, stay deterministic and grow by insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "quelmar/dense/hnsw.h"

namespace quelmar::dense {
namespace {

using hnsw::encode_index;

// A generator of our own, so the fixed data sets do not depend on the standard library's distributions.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), exactly representable.
  float uniform() { return static_cast<float>(static_cast<int32_t>(next() >> 40) - (1 << 23)) / float(1 << 23); }
};

std::vector<std::vector<float>> fixed_vectors(size_t n, size_t dim, uint64_t seed) {
  SplitMix rng{seed};
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = rng.uniform();
  return out;
}

// Points around a few centres, each normalised: neighbourhoods are tight clusters, the case where a graph
// without diversity cannot leave the cluster it starts in.
std::vector<std::vector<float>> clustered_unit_vectors(size_t n, size_t dim, size_t clusters, uint64_t seed) {
  SplitMix rng{seed};
  std::vector<std::vector<float>> centres = fixed_vectors(clusters, dim, seed ^ 0xABCDEFull);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng.next() % clusters];
    float norm = 0.0f;
    for (size_t k = 0; k < dim; ++k) {
      out[i][k] = c[k] + 0.35f * rng.uniform();
      norm += out[i][k] * out[i][k];
    }
    for (auto& x : out[i]) x /= std::sqrt(norm);
  }
  return out;
}

std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 7 * i + 1;
  return ids;
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ExactGraphBuildTest, BytesEqualTheLongStandingBuild) {
  // Hashes of the QHM1 blobs the exhaustive build produced before the diversified build existed; a change
  // here means stored graphs and every search over them would change.
  struct Case {
    size_t n, dim;
    uint64_t seed, hash;
  } cases[] = {{700, 24, 1, 1242958487742316793ull}, {90, 5, 2, 6398822742656290828ull}, {3000, 16, 3, 6637792714674980610ull}};
  for (const auto& c : cases) {
    auto index = HnswIndex::build(ids_for(c.n), fixed_vectors(c.n, c.dim, c.seed), hnsw::GraphBuild::kExact);
    ASSERT_TRUE(index.has_value());
    const auto blob = encode_index(*index);
    ASSERT_TRUE(blob.is_ok());
    EXPECT_EQ(fnv1a(*blob), c.hash) << "n " << c.n;
  }
}

// recall@10 of graph search against exact search over the same vectors.
double recall_at_10(const HnswIndex& g, const std::vector<std::vector<float>>& base,
                    const std::vector<std::vector<float>>& queries) {
  size_t hits = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, size_t>> all;
    for (size_t i = 0; i < base.size(); ++i) {
      float s = -0.0f;
      for (size_t k = 0; k < q.size(); ++k) s = s + q[k] * base[i][k];
      all.emplace_back(-s, i);
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<uint64_t> want;
    for (size_t t = 0; t < 10; ++t) want.insert(g.ids()[all[t].second]);
    for (uint64_t id : g.search(q, 10).ids) hits += want.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(10 * queries.size());
}

void expect_valid_graph(const HnswIndex& g) {
  for (size_t i = 0; i < g.size(); ++i) {
    const auto list = g.neighbors(i);
    ASSERT_LE(list.size(), hnsw::kMaxNeighbors);
    std::set<uint32_t> distinct(list.begin(), list.end());
    ASSERT_EQ(distinct.size(), list.size()) << "node " << i;
    ASSERT_EQ(distinct.count(static_cast<uint32_t>(i)), 0u) << "node " << i;
    ASSERT_LT(*std::max_element(list.begin(), list.end()), g.size());
  }
  ASSERT_LT(g.entry(), g.size());
}

TEST(DiversifiedGraphBuildTest, RecallFloorsOnClusteredData) {
  // 40 tight clusters: the exhaustive build keeps each node's 16 nearest, all inside its cluster, so its
  // walk stays where it starts; the diversified graph has to reach the queries' clusters.
  const size_t n = 6000, dim = 32;
  const auto base = clustered_unit_vectors(n, dim, 40, 11);
  const auto queries = clustered_unit_vectors(200, dim, 40, 12);
  const auto diversified = HnswIndex::build(ids_for(n), base, hnsw::GraphBuild::kDiversified);
  const auto exact = HnswIndex::build(ids_for(n), base, hnsw::GraphBuild::kExact);
  ASSERT_TRUE(diversified && exact);
  expect_valid_graph(*diversified);
  struct Floor {
    const char* ef;
    double min_recall;
  } floors[] = {{"32", 0.70}, {"64", 0.90}, {"256", 0.99}};
  for (const auto& f : floors) {
    EnvVar ef("QUELMAR_HNSW_EF_SEARCH", f.ef);
    const double got = recall_at_10(*diversified, base, queries);
    EXPECT_GE(got, f.min_recall) << "ef " << f.ef;
    if (std::string(f.ef) == "64") {
      EXPECT_GT(got, recall_at_10(*exact, base, queries) + 0.5);
    }
  }
}

TEST(DiversifiedGraphBuildTest, SameGraphForEveryThreadCountAndRun) {
  const size_t n = 3000, dim = 20;
  const auto base = fixed_vectors(n, dim, 21);
  std::string first;
  for (int threads : {1, 2, 3, 1}) {
    std::optional<HnswIndex> g;
    tbb::task_arena arena(threads);
    arena.execute([&] { g = HnswIndex::build(ids_for(n), base, hnsw::GraphBuild::kDiversified); });
    ASSERT_TRUE(g.has_value());
    const std::string blob = *encode_index(*g);
    if (first.empty()) first = blob;
    EXPECT_EQ(blob, first) << threads << " threads";
  }
}

TEST(DiversifiedGraphBuildTest, GrowsByInsertion) {
  // A graph extended batch by batch (as adds to a table do) keeps its recall and its invariants, and the
  // same steps give the same graph.
  const size_t n = 4000, dim = 24;
  const auto base = clustered_unit_vectors(n, dim, 25, 31);
  const auto queries = clustered_unit_vectors(150, dim, 25, 32);
  const auto ids = ids_for(n);
  auto grow = [&] {
    HnswIndex g;
    for (size_t a : {size_t{0}, size_t{10}, size_t{100}, size_t{2500}, size_t{3990}}) {
      const size_t b = a == 3990 ? n : a == 2500 ? 3990 : a == 100 ? 2500 : a == 10 ? 100 : 10;
      EXPECT_TRUE(g.extend({ids.begin() + a, ids.begin() + b}, {base.begin() + a, base.begin() + b},
                           hnsw::GraphBuild::kDiversified));
    }
    return g;
  };
  const HnswIndex g = grow();
  ASSERT_EQ(g.size(), n);
  EXPECT_EQ(g.ids(), ids);
  expect_valid_graph(g);
  EXPECT_EQ(grow(), g);
  EnvVar ef("QUELMAR_HNSW_EF_SEARCH", "64");
  EXPECT_GE(recall_at_10(g, base, queries), 0.93);
  // Unusable input leaves it alone.
  HnswIndex copy = g;
  EXPECT_FALSE(copy.extend({1}, {{1.0f}}, hnsw::GraphBuild::kDiversified));
  EXPECT_EQ(copy, g);
}

TEST(DiversifiedGraphBuildTest, OneNodeAddsCostWhatLinkingCosts) {
  // A table that takes one document at a time: the vectors are not copied on every add (they grow by a
  // quarter), and every added node is linked and found.
  const size_t n = 3000, dim = 96;
  const auto base = clustered_unit_vectors(n + 200, dim, 20, 51);
  const auto ids = ids_for(n + 200);
  auto g = HnswIndex::build({ids.begin(), ids.begin() + n}, {base.begin(), base.begin() + n},
                            hnsw::GraphBuild::kDiversified);
  ASSERT_TRUE(g.has_value());
  std::set<const float*> buffers{g->flat_vectors().data()};
  for (size_t i = n; i < n + 200; ++i) {
    ASSERT_TRUE(g->extend({ids[i]}, {base[i]}, hnsw::GraphBuild::kDiversified));
    buffers.insert(g->flat_vectors().data());
  }
  EXPECT_LE(buffers.size(), 2u);
  expect_valid_graph(*g);
  EnvVar ef("QUELMAR_HNSW_EF_SEARCH", "64");
  size_t found = 0;
  for (size_t i = n; i < n + 200; ++i) {
    ASSERT_FALSE(g->neighbors(i).empty()) << i;
    const auto got = g->search(base[i], 10).ids;
    found += std::count(got.begin(), got.end(), ids[i]);
  }
  EXPECT_GE(found, 190u);
}

TEST(DiversifiedGraphBuildTest, SmallAndDegenerateInputs) {
  // One node, a handful, identical vectors, NaN components: valid graphs, searches return what they hold.
  const std::vector<std::vector<float>> cases[] = {
      {{1.0f, 2.0f}},
      fixed_vectors(5, 3, 41),
      std::vector<std::vector<float>>(200, std::vector<float>{0.5f, 0.5f, 0.5f}),
      [] {
        auto v = fixed_vectors(300, 4, 42);
        v[7][1] = std::nanf("");
        v[150][0] = std::nanf("");
        return v;
      }(),
  };
  for (const auto& vecs : cases) {
    const auto g = HnswIndex::build(ids_for(vecs.size()), vecs, hnsw::GraphBuild::kDiversified);
    ASSERT_TRUE(g.has_value());
    expect_valid_graph(*g);
    const auto got = g->search(vecs.front(), 3);
    EXPECT_EQ(got.size(), std::min<size_t>(3, vecs.size()));
  }
}

TEST(GraphBuildSettingTest, EnvironmentChoosesTheBuild) {
  EXPECT_EQ(hnsw::parse_graph_build("exact"), hnsw::GraphBuild::kExact);
  EXPECT_EQ(hnsw::parse_graph_build("diversified"), hnsw::GraphBuild::kDiversified);
  EXPECT_EQ(hnsw::parse_graph_build("Exact"), std::nullopt);
  EXPECT_EQ(hnsw::parse_graph_build(""), std::nullopt);
  const struct {
    const char* value;
    hnsw::GraphBuild want;
  } cases[] = {{nullptr, hnsw::GraphBuild::kDiversified},
               {"exact", hnsw::GraphBuild::kExact},
               {"diversified", hnsw::GraphBuild::kDiversified},
               {"nonsense", hnsw::GraphBuild::kDiversified}};
  for (const auto& c : cases) {
    EnvVar env("QUELMAR_GRAPH_BUILD", c.value);
    EXPECT_EQ(hnsw::default_graph_build(), c.want) << (c.value ? c.value : "unset");
  }
  // The default argument follows the variable: "exact" gives the exhaustive graph.
  const auto vecs = fixed_vectors(400, 8, 51);
  EnvVar env("QUELMAR_GRAPH_BUILD", "exact");
  EXPECT_EQ(*HnswIndex::build(ids_for(400), vecs), *HnswIndex::build(ids_for(400), vecs, hnsw::GraphBuild::kExact));
  EXPECT_NE(*HnswIndex::build(ids_for(400), vecs, hnsw::GraphBuild::kDiversified),
            *HnswIndex::build(ids_for(400), vecs, hnsw::GraphBuild::kExact));
}

}  // namespace
}  // namespace quelmar::dense
