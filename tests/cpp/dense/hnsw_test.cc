/*
 * Tests the graph index against ReferenceGraph, a literal build and search that use full stable
 * re-sorts. Each new node links to its 16 best earlier nodes by dot product, and each back-linked
 * list is trimmed to 16. The index must match this reference exactly in entry, neighbour lists,
 * result ids and float scores. Further tests check that extending a partial or decoded graph
 * equals a whole build, that builds are byte-deterministic, and that an interrupt request makes
 * build and extend fail. They also cover recall against brute force, the QUELMAR_HNSW_EF_SEARCH
 * rule, ties, NaN ordering and the archive codec. EfEnv sets the search budget for one scope.
 */
#include "quelmar/dense/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>

#include "blob_fuzz.h"
#include "quelmar/dense/archive.h"
#include "quelmar/dense/index_blob.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"
#include "test_dir.h"

namespace quelmar::dense {
namespace {

using hnsw::decode_index;
using hnsw::encode_index;
// The exact mode is what ReferenceGraph reproduces; tests that omit the argument use the build's
// default mode.
constexpr auto kExact = hnsw::GraphBuild::kExact;

// Sums over the shorter length strictly in index order from -0.0f, so EXPECT_EQ on scores holds
// only if the index rounds in the same order.
float plain_dot(const std::vector<float>& a, const std::vector<float>& b) {
  float acc = -0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) acc = acc + a[i] * b[i];
  return acc;
}

// The build and search written out literally, with full stable re-sorts, as the reference.
struct ReferenceGraph {
  // One row per node; node i is the i-th input vector and gets id ids_for(n)[i].
  std::vector<std::vector<float>> vectors;
  // neighbors[i] holds at most 16 node numbers, best score first for forward links, with back
  // links appended after.
  std::vector<std::vector<size_t>> neighbors;
  // Node the search starts from; it starts at 0 and only moves in the constructor.
  size_t entry = 0;

  // Inserts nodes in input order; node 0 gets no forward links, and node i is scored only against
  // nodes 0..i-1.
  explicit ReferenceGraph(std::vector<std::vector<float>> v) : vectors(std::move(v)) {
    const size_t n = vectors.size();
    neighbors.assign(n, {});
    for (size_t i = 1; i < n; ++i) {
      std::vector<std::pair<size_t, float>> cand;
      for (size_t j = 0; j < i; ++j) cand.emplace_back(j, plain_dot(vectors[i], vectors[j]));
      // Stable sort, so on equal scores the lower node number comes first.
      std::stable_sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.second > b.second; });
      // Nodes 1..16 link to every earlier node; from node 17 on only the best 16 are kept.
      for (size_t t = 0; t < std::min<size_t>(i, 16); ++t) neighbors[i].push_back(cand[t].first);
      for (size_t q : neighbors[i]) {
        auto& list = neighbors[q];
        if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
        // A list is trimmed only once it reaches 17 entries; the stable re-sort keeps older
        // entries ahead on ties, so a just-appended node loses a tie and is cut.
        if (list.size() > 16) {
          std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
            return plain_dot(vectors[q], vectors[a]) > plain_dot(vectors[q], vectors[b]);
          });
          list.resize(16);
        }
      }
      // The entry moves to i when i's dot with the current entry beats the entry's own squared
      // norm, e.g. entry (1,0) and new (2,0): 2 > 1, so the entry becomes i.
      if (plain_dot(vectors[i], vectors[entry]) > plain_dot(vectors[entry], vectors[entry])) entry = i;
    }
  }

  // Best-first walk: each round re-sorts the frontier (ties keep insertion order), expands the
  // best node and queues its unvisited neighbours.
  std::vector<std::pair<size_t, float>> search(const std::vector<float>& q, size_t k, size_t budget) const {
    // Nodes are marked visited when queued, so each node enters the frontier at most once.
    std::vector<bool> visited(vectors.size());
    std::vector<std::pair<size_t, float>> frontier{{entry, plain_dot(q, vectors[entry])}}, expanded;
    visited[entry] = true;
    while (!frontier.empty()) {
      std::stable_sort(frontier.begin(), frontier.end(), [](auto& a, auto& b) { return a.second > b.second; });
      auto u = frontier.front();
      frontier.erase(frontier.begin());
      expanded.push_back(u);
      for (size_t m : neighbors[u.first]) {
        if (visited[m]) continue;
        visited[m] = true;
        frontier.emplace_back(m, plain_dot(q, vectors[m]));
      }
      // The budget counts expanded nodes; anything still in the frontier is dropped even if it
      // scores higher than something expanded.
      if (expanded.size() == budget) break;
    }
    // The final ranking is by score with ties in expansion order, then cut to k.
    std::stable_sort(expanded.begin(), expanded.end(), [](auto& a, auto& b) { return a.second > b.second; });
    expanded.resize(std::min(k, expanded.size()));
    return expanded;
  }
};

// A given seed always yields the same vectors; small_ints draws components from -2..2, so many dot
// products tie.
std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed, bool small_ints = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> ints(-2, 2);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = small_ints ? static_cast<float>(ints(rng)) : normal(rng);
  return out;
}

// Ids 1000 + 3i let a test map a result id back to its node as (id - 1000) / 3.
std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 1000 + 3 * i;
  return ids;
}

// Sets QUELMAR_HNSW_EF_SEARCH for one scope.
class EfEnv {
 public:
  // nullptr unsets the variable instead of setting it.
  explicit EfEnv(const char* value) {
    if (value) ::setenv("QUELMAR_HNSW_EF_SEARCH", value, 1);
    else ::unsetenv("QUELMAR_HNSW_EF_SEARCH");
  }
  // Always unsets on exit rather than restoring an earlier value.
  ~EfEnv() { ::unsetenv("QUELMAR_HNSW_EF_SEARCH"); }
};

// Covers no input, more ids than vectors, a zero-length vector, and vectors of mixed length in
// either position.
TEST(HnswBuildTest, RejectsUnusableInput) {
  EXPECT_FALSE(HnswIndex::build({}, {}).has_value());
  EXPECT_FALSE(HnswIndex::build({1, 2}, {{1.0f}}).has_value());
  EXPECT_FALSE(HnswIndex::build({1}, {{}}).has_value());
  EXPECT_FALSE(HnswIndex::build({1, 2, 3}, {{1.0f, 2.0f}, {1.0f, 2.0f}, {1.0f}}).has_value());
  EXPECT_FALSE(HnswIndex::build({1, 2}, {{1.0f}, {1.0f, 2.0f}}).has_value());
}

TEST(HnswBuildTest, MatchesLiteralReference) {
  // Small integer components make equal scores common, which exercises every stable-order rule.
  struct Case {
    size_t n, dim;
    bool small_ints;
  } cases[] = {{1, 3, false}, {2, 1, false}, {17, 4, false}, {18, 4, true}, {90, 5, true}, {150, 7, false},
               {120, 1, true}, {200, 33, false}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    auto vecs = random_vectors(c.n, c.dim, seed++, c.small_ints);
    ReferenceGraph ref(vecs);
    auto index = HnswIndex::build(ids_for(c.n), vecs, kExact);
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->size(), c.n);
    EXPECT_EQ(index->entry(), ref.entry) << c.n;
    for (size_t i = 0; i < c.n; ++i) {
      const auto got = index->neighbors(i);
      ASSERT_EQ(std::vector<size_t>(got.begin(), got.end()), ref.neighbors[i]) << "n " << c.n << " node " << i;
    }
    // Budgets from 1 up to beyond n, each with five fresh queries.
    for (size_t budget : {1, 5, 64, 1000}) {
      const std::string ef = std::to_string(budget);
      EfEnv env(ef.c_str());
      for (const auto& q : random_vectors(5, c.dim, seed++, c.small_ints)) {
        auto want = ref.search(q, 10, std::max<size_t>(budget, 10));  // the walk expands at least k nodes
        auto got = index->search(q, 10);
        ASSERT_EQ(got.size(), want.size());
        for (size_t t = 0; t < want.size(); ++t) {
          // Ids and scores must match the reference exactly, including the order of equal scores.
          EXPECT_EQ(got.ids[t], 1000 + 3 * want[t].first) << "n " << c.n << " budget " << budget << " rank " << t;
          EXPECT_EQ(got.scores[t], want[t].second);
        }
      }
    }
  }
}

TEST(HnswBuildTest, ExtendingEqualsWholesaleBuild) {
  const size_t n = 300, dim = 8;
  auto vecs = random_vectors(n, dim, 77, /*small_ints=*/true);
  auto ids = ids_for(n);
  auto whole = HnswIndex::build(ids, vecs, kExact);
  ASSERT_TRUE(whole.has_value());
  // Split points of 0 (extend an empty index), 1, 16 and 17 around the link cap, and the middle
  // and end.
  for (size_t m : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{150}, size_t{299}}) {
    HnswIndex part;
    if (m > 0) part = *HnswIndex::build({ids.begin(), ids.begin() + m}, {vecs.begin(), vecs.begin() + m}, kExact);
    // Through a file and back, as a restored graph would be extended.
    if (m > 0) part = *decode_index(*encode_index(part));
    ASSERT_TRUE(part.extend({ids.begin() + m, ids.end()}, {vecs.begin() + m, vecs.end()}, kExact));
    // HnswIndex equality compares the whole graph, so the extension must reproduce every list and
    // the entry.
    EXPECT_EQ(part, *whole) << m;
  }
  // Several small steps.
  HnswIndex steps;
  // Steps of 37 end with a short step of 4 (296..300).
  for (size_t a = 0; a < n; a += 37) {
    const size_t b = std::min(n, a + 37);
    ASSERT_TRUE(steps.extend({ids.begin() + a, ids.begin() + b}, {vecs.begin() + a, vecs.begin() + b}, kExact));
  }
  EXPECT_EQ(steps, *whole);
  // Mismatched input leaves the graph alone.
  HnswIndex copy = *whole;
  // A vector of dim 1 against a dim-8 graph is refused; the next line refuses two ids for one
  // vector.
  EXPECT_FALSE(copy.extend({1}, {{1.0f}}, kExact));
  EXPECT_FALSE(copy.extend({1, 2}, {std::vector<float>(dim, 1.0f)}, kExact));
  // An empty extension succeeds and changes nothing.
  EXPECT_TRUE(copy.extend({}, {}, kExact));
  EXPECT_EQ(copy, *whole);
}

TEST(HnswBuildTest, LargeBuildIsDeterministicAndMatchesIncremental) {
  // Big enough for the parallel candidate scoring; two builds give identical bytes.
  const size_t n = 2500, dim = 24;
  auto vecs = random_vectors(n, dim, 5);
  auto a = HnswIndex::build(ids_for(n), vecs, kExact);
  auto b = HnswIndex::build(ids_for(n), vecs, kExact);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*encode_index(*a), *encode_index(*b));
  HnswIndex c = *HnswIndex::build(ids_for(n / 2), {vecs.begin(), vecs.begin() + n / 2}, kExact);
  auto rest_ids = ids_for(n);
  ASSERT_TRUE(c.extend({rest_ids.begin() + n / 2, rest_ids.end()}, {vecs.begin() + n / 2, vecs.end()}, kExact));
  EXPECT_EQ(c, *a);
  // Every list in the large build stays within 16 entries, has no repeats and never links a node
  // to itself.
  for (size_t i = 0; i < n; ++i) {
    const auto list = a->neighbors(i);
    EXPECT_LE(list.size(), 16u);
    std::set<uint32_t> distinct(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), list.size());
    EXPECT_EQ(distinct.count(static_cast<uint32_t>(i)), 0u);
  }
}

TEST(HnswBuildTest, StopRequestEndsEveryBuildAndProgressCountsLinkedNodes) {
  const size_t n = 600, half = 300, dim = 8;
  auto vecs = random_vectors(n, dim, 11);
  auto ids = ids_for(n);
  // Runs the same checks for both build modes.
  for (auto how : {kExact, hnsw::GraphBuild::kDiversified}) {
    util::begin_step("graph", n, "docs");
    auto whole = HnswIndex::build(ids, vecs, how);
    ASSERT_TRUE(whole.has_value());
    // After an uninterrupted build the progress step has counted every one of the n nodes.
    EXPECT_EQ(util::current_step().done, n);
    HnswIndex part = *HnswIndex::build({ids.begin(), ids.begin() + half}, {vecs.begin(), vecs.begin() + half}, how);
    // While the interrupt is pending, a fresh build returns no value and extend returns false.
    util::request_interrupt();
    EXPECT_FALSE(HnswIndex::build(ids, vecs, how).has_value());
    EXPECT_FALSE(part.extend({ids.begin() + half, ids.end()}, {vecs.begin() + half, vecs.end()}, how));
    // Cleared before the next mode, since a pending request would make that mode's builds fail
    // too.
    util::clear_interrupt();
    util::end_steps();
    // After end_steps no step is current.
    EXPECT_EQ(util::current_step().step, nullptr);
  }
}

TEST(HnswSearchTest, RecallAgainstExactSearch) {
  // Unit vectors: the walk from the entry has to find the best dot products among 3000.
  const size_t n = 3000, dim = 32, k = 10;
  auto vecs = random_vectors(n, dim, 21);
  // Scales each vector to unit length, so ranking by dot product is ranking by angle.
  for (auto& v : vecs) {
    const float norm = std::sqrt(plain_dot(v, v));
    for (auto& x : v) x /= norm;
  }
  auto index = HnswIndex::build(ids_for(n), vecs);
  ASSERT_TRUE(index.has_value());
  const auto queries = random_vectors(100, dim, 22);
  auto recall_at = [&](const char* ef) {
    EfEnv env(ef);
    size_t hits = 0;
    for (const auto& q : queries) {
      std::vector<std::pair<float, uint64_t>> exact;
      for (size_t i = 0; i < n; ++i) exact.emplace_back(plain_dot(q, vecs[i]), 1000 + 3 * i);
      // Brute-force top k by (score, id) descending; equal scores prefer the larger id.
      std::partial_sort(exact.begin(), exact.begin() + k, exact.end(), std::greater<>());
      auto got = index->search(q, k);
      EXPECT_EQ(got.size(), k);
      for (size_t t = 0; t < k; ++t)
        if (std::find(got.ids.begin(), got.ids.end(), exact[t].second) != got.ids.end()) ++hits;
      // Scores are the exact dot products, best first.
      for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got.scores[t], plain_dot(q, vecs[(got.ids[t] - 1000) / 3]));
      EXPECT_TRUE(std::is_sorted(got.scores.begin(), got.scores.end(), std::greater<>()));
    }
    return static_cast<double>(hits) / static_cast<double>(queries.size() * k);
  };
  // Unset means the default budget of 64, per EfSearchEnvironmentRule.
  const double r64 = recall_at(nullptr);
  const double r512 = recall_at("512");
  // Stores both recall values in the test report.
  RecordProperty("recall_ef64", std::to_string(r64));
  RecordProperty("recall_ef512", std::to_string(r512));
  EXPECT_GE(r64, 0.9);
  EXPECT_GE(r512, 0.99);
  // A larger budget must not lose recall.
  EXPECT_GE(r512, r64);
}

TEST(HnswSearchTest, EdgeCases) {
  auto one = HnswIndex::build({42}, {{1.0f, 2.0f}});
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->neighbors(0).empty());
  // The only node is returned with its dot product 1*1 + 2*1 = 3.
  auto r = one->search(std::vector<float>{1.0f, 1.0f}, 5);
  EXPECT_EQ(r.ids, std::vector<uint64_t>{42});
  EXPECT_EQ(r.scores, std::vector<float>{3.0f});
  // k of 0, and query lengths that differ from the index dim, give empty results.
  EXPECT_TRUE(one->search(std::vector<float>{1.0f, 1.0f}, 0).empty());
  EXPECT_TRUE(one->search(std::vector<float>{1.0f}, 5).empty());
  EXPECT_TRUE(one->search(std::vector<float>{1.0f, 1.0f, 1.0f}, 5).empty());
  // A default-constructed index returns nothing, both for search and for search_with.
  EXPECT_TRUE(HnswIndex().search(std::vector<float>{}, 5).empty());
  EXPECT_TRUE(HnswIndex().search_with(5, [](size_t) { return 1.0f; }).empty());
  EXPECT_TRUE(one->search_with(0, [](size_t) { return 1.0f; }).empty());

  const size_t n = 40;
  auto vecs = random_vectors(n, 4, 9);
  auto index = HnswIndex::build(ids_for(n), vecs);
  const std::vector<float> q{0.5f, -1.0f, 2.0f, 0.25f};
  {
    EfEnv env("0");  // below 1: one expansion (k = 1), the entry
    auto got = index->search(q, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.ids[0], index->ids()[index->entry()]);
  }
  {
    EfEnv env("7");  // k beyond the budget: the walk expands k nodes, so a deep page is never cut at ef
    EXPECT_EQ(index->search(q, 20).size(), 20u);
    // With k above n the walk returns all 40 nodes.
    EXPECT_EQ(index->search(q, 100).size(), n);
  }
  {
    EfEnv env("1000");  // a budget beyond n reaches every node the entry connects to
    EXPECT_EQ(index->search(q, 1000).size(), n);
  }
}

TEST(HnswSearchTest, EfSearchEnvironmentRule) {
  struct Case {
    const char* value;
    size_t want;
  } cases[] = {{nullptr, 64}, {"", 64},        {"0", 1},       {"1", 1},   {"+12", 12}, {"12abc", 64},
               {"-3", 64},    {" 5", 64},      {"abc", 64},    {"4096", 4096},
               {"99999999999999999999999", 64}};
  for (const auto& c : cases) {
    EfEnv env(c.value);
    EXPECT_EQ(hnsw::ef_search(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(HnswSearchTest, EqualScoresComeBackInExpansionOrder) {
  // Node 0 is the entry; nodes 1 and 2 have the same dot product with the query, node 1 is reached first.
  auto index = HnswIndex::build({10, 11, 12}, {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}});
  ASSERT_TRUE(index.has_value());
  auto got = index->search(std::vector<float>{0.0f, 1.0f}, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{11, 12, 10}));
  // With a scorer, every score equal: expansion order (entry first, then its neighbours in list order).
  auto flat = index->search_with(3, [](size_t) { return 0.5f; });
  // The entry is expanded first, so with all scores equal it ranks first.
  EXPECT_EQ(flat.ids.front(), index->ids()[index->entry()]);
  // A scorer that cannot score nodes gives them -inf; they still come back last.
  auto partial = index->search_with(3, [](size_t node) {
    return node == 2 ? 1.0f : -std::numeric_limits<float>::infinity();
  });
  // Only node 2 has a finite score, so its id 12 leads.
  EXPECT_EQ(partial.ids.front(), 12u);
  EXPECT_EQ(partial.scores.back(), -std::numeric_limits<float>::infinity());
}

TEST(HnswSearchTest, NanEmbeddingsStayOrderedAndSafe) {
  // Two vectors carry one NaN component each, so every dot product involving them is NaN.
  auto vecs = random_vectors(60, 3, 31);
  vecs[5][1] = std::numeric_limits<float>::quiet_NaN();
  vecs[40][0] = std::numeric_limits<float>::quiet_NaN();
  auto a = HnswIndex::build(ids_for(60), vecs);
  auto b = HnswIndex::build(ids_for(60), vecs);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*encode_index(*a), *encode_index(*b));  // (NaN != NaN, so compare the bytes)
  // A budget of 1000 lets the walk expand every reachable node.
  EfEnv env("1000");
  // NaN scores rank below every number: once one appears, the rest are NaN too.
  auto got = a->search(std::vector<float>{1.0f, 0.0f, 0.0f}, 60);
  ASSERT_FALSE(got.empty());
  auto first_nan = std::find_if(got.scores.begin(), got.scores.end(), [](float x) { return std::isnan(x); });
  EXPECT_TRUE(std::all_of(first_nan, got.scores.end(), [](float x) { return std::isnan(x); }));
  EXPECT_TRUE(std::is_sorted(got.scores.begin(), first_nan, std::greater<>()));
  // A NaN query scores everything NaN: the walk still ends and returns nodes in expansion order.
  auto all_nan = a->search(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}, 60);
  ASSERT_FALSE(all_nan.empty());
  EXPECT_EQ(all_nan.ids.front(), a->ids()[a->entry()]);
}

// Writes a graph archive from raw parts, so that tests can store what the encoder never would.
std::string raw_graph(uint32_t dim, const std::vector<uint64_t>& ids, const std::vector<std::vector<float>>& vecs,
                      const std::vector<std::vector<uint32_t>>& lists, uint32_t entry) {
  // Each vector and neighbour list is written as its own list, followed by a record of 8-byte list
  // references per group.
  archive::Writer w;
  const auto id_list = w.write_list(ids);
  std::vector<archive::ListPos> inner;
  for (const auto& v : vecs) inner.push_back(w.write_list(v));
  auto refs = [&](const std::vector<archive::ListPos>& ls) {
    const size_t at = w.begin_record(ls.size() * 8, 4);
    for (size_t i = 0; i < ls.size(); ++i) w.put_list(at + 8 * i, ls[i]);
    return archive::ListPos{at, ls.size()};
  };
  const auto vec_refs = refs(inner);
  // The vector-list positions are already stored in vec_refs, so inner is reused for the neighbour
  // lists.
  inner.clear();
  for (const auto& l : lists) inner.push_back(w.write_list(l));
  const auto nb_refs = refs(inner);
  // The 32-byte root holds dim at 0, the id list at 4, vector refs at 12, neighbour refs at 20 and
  // the entry at 28.
  const size_t root = w.begin_record(32, 4);
  w.put<uint32_t>(root, dim);
  w.put_list(root + 4, id_list);
  w.put_list(root + 12, vec_refs);
  w.put_list(root + 20, nb_refs);
  w.put<uint32_t>(root + 28, entry);
  // Framed under the QHM1 magic, the same one encode_index writes.
  return blob::frame("QHM1", *std::move(w).finish());
}

TEST(HnswCodecTest, RoundTripAndLayout) {
  auto index = HnswIndex::build({5, 6, 7}, {{1.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 2.0f}});
  ASSERT_TRUE(index.has_value());
  const std::string bytes = *encode_index(*index);
  // Byte equality with raw_graph pins the encoder to exactly the layout that raw_graph writes.
  EXPECT_EQ(bytes, raw_graph(2, {5, 6, 7}, {{1.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 2.0f}},
                             {{index->neighbors(0).begin(), index->neighbors(0).end()},
                              {index->neighbors(1).begin(), index->neighbors(1).end()},
                              {index->neighbors(2).begin(), index->neighbors(2).end()}},
                             index->entry()));
  // header 8, ids 24, components 24, vector refs 24, neighbour numbers, neighbour refs 24, root 32
  size_t links = 0;
  for (size_t i = 0; i < 3; ++i) links += index->neighbors(i).size();
  // Three ids of 8 bytes, six floats of 4 and three list refs of 8 give the 24s; each link costs 4
  // bytes.
  EXPECT_EQ(bytes.size(), 8 + 24 + 24 + 24 + 4 * links + 24 + 32);
  // The four magic bytes are followed by a 0x01 byte.
  EXPECT_EQ(bytes.substr(0, 5), "QHM1\x01");
  auto back = decode_index(bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(*back, *index);
  // An empty index cannot be encoded.
  EXPECT_FALSE(hnsw::encode_index(HnswIndex()).is_ok());

  TestDir dir;
  const std::string path = dir.path() + "/idx/hnsw.bin";
  ASSERT_TRUE(hnsw::write_index_file(path, *index).is_ok());
  // Writing the file leaves no .tmp file beside it.
  EXPECT_FALSE(util::path_exists(path + ".tmp"));
  EXPECT_EQ(*decode_index(*util::read_file(path)), *index);
  // The QDA1 reader does not take a QHM1 file.
  auto other = hnsw::decode_graph_blob("QDA1", bytes);
  ASSERT_FALSE(other.is_ok());
  // The rejection names the magic, not the graph contents.
  EXPECT_EQ(other.message(), "invalid index blob magic");
}

TEST(HnswCodecTest, RejectsGraphsThatBreakInvariants) {
  const std::vector<uint64_t> ids{1, 2};
  const std::vector<std::vector<float>> vecs{{1.0f}, {2.0f}};
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {raw_graph(1, ids, vecs, {{1}, {0}}, 2), "entry out of range"},
      {raw_graph(1, ids, vecs, {{2}, {0}}, 0), "neighbour out of range"},
      {raw_graph(1, ids, vecs, {{1}}, 0), "fewer neighbour lists"},
      {raw_graph(1, ids, {{1.0f}}, {{1}, {0}}, 0), "fewer vectors"},
      {raw_graph(2, ids, vecs, {{1}, {0}}, 0), "vectors shorter than dim"},
      {raw_graph(1, ids, {{1.0f}, {2.0f, 3.0f}}, {{1}, {0}}, 0), "vector longer than dim"},
      {raw_graph(0, ids, {{}, {}}, {{1}, {0}}, 0), "dim 0"},
      {raw_graph(1, {}, {}, {}, 0), "no nodes"},
      {raw_graph(1, ids, vecs, {std::vector<uint32_t>(17, 1), {0}}, 0), "17 neighbours"},
  };
  for (const auto& c : cases) {
    auto r = decode_index(c.bytes);
    // Every case fails with a message naming a malformed hnsw index.
    ASSERT_FALSE(r.is_ok()) << c.why;
    EXPECT_NE(r.message().find("malformed hnsw index"), std::string::npos) << c.why << ": " << r.message();
  }
  // Duplicates and self links are harmless to a walk and are kept as stored.
  auto ok = decode_index(raw_graph(1, ids, vecs, {{1, 1, 0}, {}}, 0));
  ASSERT_TRUE(ok.is_ok()) << ok.message();
  // The duplicate and self links still let the walk reach both nodes, and nothing is returned
  // twice.
  EXPECT_EQ(ok->search(std::vector<float>{1.0f}, 5).size(), 2u);
}

TEST(HnswCodecTest, DamagedBlobsNeverCrash) {
  auto index = HnswIndex::build(ids_for(20), random_vectors(20, 3, 4));
  // Each damaged blob that still decodes must give a search with between 1 and size() results
  // under a budget of 1000.
  testing::damage_blob(
      *encode_index(*index), [](std::string_view b) { return decode_index(b); },
      [](const HnswIndex& g) {
        EfEnv env("1000");
        auto got = g.search(std::vector<float>(g.dim(), 1.0f), 50);
        EXPECT_LE(got.size(), g.size());
        EXPECT_GE(got.size(), 1u);
      });
}

}  // namespace
}  // namespace quelmar::dense
