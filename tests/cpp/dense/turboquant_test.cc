/*
 * Tests the rotation quantizer. from_pairs pads each vector to a power-of-two width, applies a
 * seeded random sign flip and Hadamard transform, and stores a per-vector scale plus packed level
 * codes. In inner-product mode one bit of the width is spent on residual sign bits with a residual
 * scale. rotate_query brings a query into the same frame, and adc_dot estimates a dot product from
 * codes. Later tests check the snapshot codec and hnsw_adc_search, which walks the graph scoring
 * nodes by adc_dot, matched by id. When given a usable raw snapshot, it re-ranks the candidates
 * with exact dot products.
 */
#include "quelmar/dense/turboquant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "blob_fuzz.h"
#include "quelmar/simd/fht.h"
#include "quelmar/simd/tq_adc.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::dense {
namespace {

using turboquant::decode_snapshot;
using turboquant::encode_snapshot;

// Ids are 500 + 2i; with unit set, each vector is normalized using a norm summed in double.
std::vector<IdVector> random_pairs(size_t n, size_t dim, uint32_t seed, bool unit = true) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<IdVector> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    double norm = 0.0;
    for (auto& x : v) {
      x = normal(rng);
      norm += double{x} * x;
    }
    if (unit)
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    out.emplace_back(500 + 2 * i, std::move(v));
  }
  return out;
}

TurboQuantSnapshot make(const std::vector<IdVector>& pairs, bool ip, uint8_t bits) {
  // Fixed seeds, each with its low bit forced on, make every snapshot in the file reproducible.
  auto s = TurboQuantSnapshot::from_pairs(pairs, ip, bits, 0x1234567ull | 1, 0x89abcdefull | 1);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return *s;
}

float plain_dot(std::span<const float> a, std::span<const float> b) {
  float acc = -0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) acc = acc + a[i] * b[i];
  return acc;
}

TEST(TurboQuantTest, ConstructionErrorsInOrder) {
  const std::vector<IdVector> none;
  const std::vector<IdVector> first_empty{{1, {}}, {2, {1.0f}}};
  const std::vector<IdVector> mismatch{{1, {1.0f, 2.0f}}, {33, {1.0f}}};
  struct Case {
    const std::vector<IdVector>* pairs;
    bool ip;
    uint8_t bits;
    std::string error;
  } cases[] = {
      {&none, true, 9, "empty turboquant snapshot"},
      {&first_empty, true, 0, "turboquant bits must be 1..=4"},
      {&first_empty, false, 5, "turboquant bits must be 1..=4"},
      {&first_empty, true, 1, "vector dim must be > 0"},
      {&mismatch, true, 1, "Ip mode requires bits >= 2"},
      {&mismatch, false, 3, "embedding dim mismatch for doc 33"},
  };
  for (const auto& c : cases) {
    auto r = TurboQuantSnapshot::from_pairs(*c.pairs, c.ip, c.bits, 1, 1);
    ASSERT_FALSE(r.is_ok()) << c.error;
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(TurboQuantTest, ShapesPerModeAndWidth) {
  struct Case {
    size_t dim;
    bool ip;
    uint8_t bits;
    uint32_t padded, mse_bits;
    size_t code_bytes, sign_bytes;
  } cases[] = {
      {1, false, 1, 1, 1, 1, 0},  {3, false, 3, 4, 3, 2, 0},   {5, false, 2, 8, 2, 2, 0},
      {64, false, 4, 64, 4, 32, 0}, {65, true, 4, 128, 3, 64, 16}, {9, true, 2, 16, 1, 2, 2},
  };
  for (const auto& c : cases) {
    const auto s = make(random_pairs(3, c.dim, 1), c.ip, c.bits);
    EXPECT_EQ(s.padded_dim, c.padded) << c.dim;
    EXPECT_EQ(s.mse_bits, c.mse_bits);
    EXPECT_EQ(s.codes.size(), 3 * c.code_bytes);
    EXPECT_EQ(s.residual_signs.size(), 3 * c.sign_bytes);
    EXPECT_EQ(s.scales.size(), 3u);
    EXPECT_EQ(s.residual_scales.size(), 3u);
    EXPECT_EQ(s.ids, (std::vector<uint64_t>{500, 502, 504}));
    for (float g : s.residual_scales) {
      // The residual scale is positive only in inner-product mode and is 0 otherwise.
      if (c.ip) EXPECT_GT(g, 0.0f);
      else EXPECT_EQ(g, 0.0f);
    }
  }
}

TEST(TurboQuantTest, ZeroVectorTakesLevelsNearestZero) {
  // want[bits] is the level closest to zero for each width; want[0] is unused.
  const uint8_t want[] = {0, 0, 1, 3, 7};
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    const auto s = make({{1, std::vector<float>(6, 0.0f)}}, false, bits);
    // A zero vector gets the same minimum-step scale as a constant vector in the byte quantizer.
    EXPECT_EQ(std::bit_cast<uint32_t>(s.scales[0]), 0x34000000u);
    for (size_t i = 0; i < s.padded_dim; ++i) EXPECT_EQ(simd::tq_adc::code_at(s.codes.data(), i, bits), want[bits]);
  }
}

TEST(TurboQuantTest, QueryIsCutOrZeroExtendedThenRotated) {
  const auto s = make(random_pairs(2, 3, 2), false, 4);
  ASSERT_EQ(s.padded_dim, 4u);
  const auto base = s.rotate_query(std::vector<float>{0.5f, -1.0f, 2.0f});
  // Components beyond dim are dropped, not placed in the padding slot.
  EXPECT_EQ(s.rotate_query(std::vector<float>{0.5f, -1.0f, 2.0f, 99.0f, 7.0f}), base);
  // A shorter query is zero-extended, so it equals the same query with explicit zeros.
  EXPECT_EQ(s.rotate_query(std::vector<float>{0.5f}), s.rotate_query(std::vector<float>{0.5f, 0.0f, 0.0f}));
  std::vector<float> manual{0.5f, -1.0f, 2.0f, 0.0f};
  // The padded query rotated directly must equal rotate_query bit for bit.
  simd::fht::apply_rotation(s.rotation_seed, manual);
  EXPECT_EQ(base, manual);
  // dim 1: the rotation is the sign alone.
  const auto one = make({{1, {2.0f}}}, false, 2);
  std::vector<float> sign(1);
  simd::fht::rademacher_signs(one.rotation_seed, sign);
  // With padded_dim 1 the Hadamard step does nothing, leaving only the sign.
  EXPECT_EQ(one.rotate_query(std::vector<float>{3.0f}), std::vector<float>{3.0f * sign[0]});
}

TEST(TurboQuantTest, CodesReconstructTheVector) {
  // Undo the quantization: levels times scale, inverse transform, signs. 4 bits keep most of the signal.
  const auto pairs = random_pairs(20, 48, 3);
  const auto s = make(pairs, false, 4);
  const auto levels = simd::tq_adc::levels(4);
  std::vector<float> signs(s.padded_dim);
  simd::fht::rademacher_signs(s.rotation_seed, signs);
  double err = 0.0, total = 0.0;
  for (size_t v = 0; v < pairs.size(); ++v) {
    std::vector<float> y(s.padded_dim);
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = s.scales[v] * levels[simd::tq_adc::code_at(s.codes.data() + v * s.code_bytes_per_vector(), i, 4)];
    std::vector<float> ones(y.size(), 1.0f);
    simd::fht::apply_signed_rotation(ones, y);  // H / sqrt(n) is its own inverse
    for (size_t i = 0; i < pairs[v].second.size(); ++i) {
      // Undoes the sign flip after the transform and compares only the first dim components; the
      // padding is ignored.
      const double d = y[i] * signs[i] - pairs[v].second[i];
      err += d * d;
      total += double{pairs[v].second[i]} * pairs[v].second[i];
    }
  }
  // At 4 bits, with dim 48 padded to 64, the squared error must stay below 1% of the energy.
  EXPECT_LT(err / total, 0.01);
}

TEST(TurboQuantTest, AdcEstimateFollowsItsDefinition) {
  for (bool ip : {false, true}) {
    const auto s = make(random_pairs(4, 20, 5), ip, 3);
    const auto q = s.rotate_query(random_pairs(1, 20, 6)[0].second);
    std::vector<float> residual_signs(s.padded_dim);
    simd::fht::rademacher_signs(s.sign_seed, residual_signs);
    for (size_t v = 0; v < s.size(); ++v) {
      const size_t per = s.code_bytes_per_vector();
      // The code-level part is the scale times the table-driven estimate over the packed codes.
      float want = s.scales[v] * simd::tq_adc::tq_adc_mse(q, {s.codes.data() + v * per, per}, s.mse_bits,
                                                         simd::tq_adc::levels(s.mse_bits));
      if (ip) {
        float t = 0.0f;
        const uint8_t* bits = s.residual_signs.data() + v * s.sign_bytes_per_vector();
        for (size_t i = 0; i < s.padded_dim; ++i) {
          const float p = q[i] * residual_signs[i];
          // Sign bit i sits at byte i / 8, bit i % 8, counting from the low bit; a set bit adds
          // the sign-flipped query component and a clear bit subtracts it, summed in index order.
          t = t + (((bits[i / 8] >> (i % 8)) & 1) ? p : -p);
        }
        want = want + s.residual_scales[v] * t;
      }
      // Compared as bit patterns, so adc_dot must round in exactly this order.
      EXPECT_EQ(std::bit_cast<uint32_t>(s.adc_dot(q, v)), std::bit_cast<uint32_t>(want)) << ip << " " << v;
    }
  }
}

TEST(TurboQuantTest, EstimatesTrackExactDotProducts) {
  const auto pairs = random_pairs(200, 64, 7);
  const auto queries = random_pairs(10, 64, 8);
  struct Mode {
    bool ip;
    uint8_t bits;
    double max_mean_error;
  } modes[] = {{false, 4, 0.015}, {false, 2, 0.05}, {true, 4, 0.02}, {true, 2, 0.06}};
  for (const auto& m : modes) {
    const auto s = make(pairs, m.ip, m.bits);
    double err = 0.0;
    for (const auto& [qid, qv] : queries) {
      // The query is rotated once and reused for all 200 vectors.
      const auto rq = s.rotate_query(qv);
      for (size_t v = 0; v < pairs.size(); ++v) err += std::fabs(s.adc_dot(rq, v) - plain_dot(qv, pairs[v].second));
    }
    const double mean = err / static_cast<double>(queries.size() * pairs.size());
    EXPECT_LT(mean, m.max_mean_error) << "ip " << m.ip << " bits " << int{m.bits};
  }
}

TEST(TurboQuantTest, SeedsAndRerankFactor) {
  const std::vector<IdVector> pairs{{1, {}}, {2, {}}};
  // Seeds depend only on the ids, so the vectors here are empty.
  const auto seeds = turboquant::seeds_for(pairs);
  EXPECT_EQ(seeds.rotation_seed, 0x9E39u);
  // The sign seed is the rotation seed rotated left by 17 bits with the low bit set.
  EXPECT_EQ(seeds.sign_seed, (uint64_t{0x9E39} << 17) | 1);
  // No pairs gives a rotation seed of 1.
  EXPECT_EQ(turboquant::seeds_for({}).rotation_seed, 1u);
  // A large h wraps around and its high bits rotate into the low ones.
  const std::vector<IdVector> big{{~0ull, {}}};
  EXPECT_EQ(turboquant::seeds_for(big).sign_seed, (~0ull >> 47) | (~0ull << 17) | 1);

  struct Case {
    const char* value;
    size_t want;
  } cases[] = {{nullptr, 4}, {"", 4}, {"+", 4}, {"0", 1}, {"1", 1}, {"+7", 7}, {"7x", 4}, {"-2", 4}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUELMAR_TQ_RERANK_FACTOR", c.value, 1);
    else ::unsetenv("QUELMAR_TQ_RERANK_FACTOR");
    EXPECT_EQ(turboquant::rerank_factor(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUELMAR_TQ_RERANK_FACTOR");
}

TEST(TurboQuantCodecTest, RoundTripAndLayout) {
  const auto s = make(random_pairs(3, 5, 9), true, 3);
  const std::string bytes = *encode_snapshot(s);
  EXPECT_EQ(bytes.substr(0, 5), "QTQ1\x01");
  // mse_bits 2, padded_dim 8: scales 12, residual scales 12, ids 24 (at 24, 8-aligned), codes 3*2, signs
  // 3*1, padding to 8, root
  EXPECT_EQ(bytes.size(), 8u + 12 + 12 + 24 + 6 + 3 + 7 + 72);
  const size_t root = bytes.size() - 72;
  // Root byte 0 is the inner-product flag, set here; byte 1 is mse_bits, which is 2 for 3 bits in
  // this mode.
  EXPECT_EQ(static_cast<uint8_t>(bytes[root]), 1);
  EXPECT_EQ(static_cast<uint8_t>(bytes[root + 1]), 2);
  uint64_t seed;
  // The rotation seed sits 16 bytes into the root.
  std::memcpy(&seed, bytes.data() + root + 16, 8);
  EXPECT_EQ(seed, s.rotation_seed);
  auto back = decode_snapshot(bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(*back, s);

  TestDir dir;
  const std::string path = dir.path() + "/i/seg_00002.vectors.tq.bin";
  ASSERT_TRUE(turboquant::write_snapshot_file(path, s).is_ok());
  EXPECT_EQ(*decode_snapshot(*util::read_file(path)), s);
  EXPECT_FALSE(util::path_exists(dir.path() + "/i/seg_00002.vectors.tq.bin.tmp"));
}

TEST(TurboQuantCodecTest, RejectsSnapshotsThatCannotBeScored) {
  const auto good = make(random_pairs(3, 5, 9), true, 3);
  // Encodes a modified copy, so the encoder writes the inconsistent fields and the decoder alone
  // must refuse them.
  auto broken = [&](auto change) {
    TurboQuantSnapshot s = good;
    change(s);
    return decode_snapshot(*encode_snapshot(s));
  };
  const std::pair<const char*, util::Result<TurboQuantSnapshot>> cases[] = {
      {"mse_bits 0", broken([](auto& s) { s.mse_bits = 0; })},
      {"mse_bits 5", broken([](auto& s) { s.mse_bits = 5; })},
      {"padded_dim not a power of two", broken([](auto& s) { s.padded_dim = 6; })},
      {"padded_dim too small", broken([](auto& s) { s.padded_dim = 4; })},
      {"dim 0", broken([](auto& s) { s.dim = 0; })},
      {"short codes", broken([](auto& s) { s.codes.pop_back(); })},
      {"short signs", broken([](auto& s) { s.residual_signs.pop_back(); })},
      {"short scales", broken([](auto& s) { s.scales.pop_back(); })},
      {"short residual scales", broken([](auto& s) { s.residual_scales.pop_back(); })},
  };
  for (const auto& [why, r] : cases) {
    ASSERT_FALSE(r.is_ok()) << why;
    // Every case fails with a message naming a malformed turboquant snapshot.
    EXPECT_NE(r.message().find("malformed turboquant snapshot"), std::string::npos) << why << ": " << r.message();
  }
  std::string bad_bool = *encode_snapshot(good);
  // A flag byte of 2 is neither true nor false, so the decode fails.
  bad_bool[bad_bool.size() - 72] = 2;
  EXPECT_FALSE(decode_snapshot(bad_bool).is_ok());
  // Without inner-product mode no sign bytes are needed.
  auto no_ip = make(random_pairs(3, 5, 9), false, 3);
  EXPECT_TRUE(decode_snapshot(*encode_snapshot(no_ip)).is_ok());
}

TEST(TurboQuantCodecTest, DamagedBlobsNeverCrash) {
  const auto s = make(random_pairs(3, 6, 10), true, 4);
  testing::damage_blob(
      *encode_snapshot(s), [](std::string_view b) { return decode_snapshot(b); },
      [](const TurboQuantSnapshot& d) {
        if (d.size() == 0) return;  // nothing bounds the width of a snapshot without vectors
        // For every damaged snapshot that decodes with vectors, rotating a query and scoring each
        // vector must run through.
        const auto q = d.rotate_query(std::vector<float>(d.dim, 0.5f));
        for (size_t v = 0; v < d.size(); ++v) (void)d.adc_dot(q, v);
      });
}

// Graph, raw snapshot and quantized snapshot come from the same pairs, so node i, raw row i and
// code row i share an id.
struct AdcFixture {
  std::vector<IdVector> pairs;
  HnswIndex graph;
  VectorSnapshot raw;
  TurboQuantSnapshot tq;

  AdcFixture(size_t n, size_t dim, bool ip, uint8_t bits) {
    pairs = random_pairs(n, dim, 11);
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vecs;
    for (const auto& [id, v] : pairs) {
      ids.push_back(id);
      vecs.push_back(v);
    }
    graph = *HnswIndex::build(ids, vecs);
    raw = *VectorSnapshot::from_pairs(static_cast<uint32_t>(dim), pairs);
    tq = make(pairs, ip, bits);
  }

  std::vector<uint64_t> exact_top(const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<float, uint64_t>> all;
    for (const auto& [id, v] : pairs) all.emplace_back(plain_dot(q, v), id);
    // Stable sort, so equal exact scores keep the lower position first.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<uint64_t> out;
    for (size_t t = 0; t < k; ++t) out.push_back(all[t].second);
    return out;
  }
};

TEST(HnswAdcSearchTest, ReRankingGivesExactScoresAndGoodRecall) {
  AdcFixture f(1500, 32, true, 4);
  const size_t k = 10;
  size_t hits_adc = 0, hits_rerank = 0;
  for (const auto& [qid, q] : random_pairs(40, 32, 12)) {
    const auto exact = f.exact_top(q, k);
    // The nullptr call returns ADC estimates; passing the raw snapshot re-ranks with exact dot
    // products, both with factor 4.
    auto adc = turboquant::hnsw_adc_search(f.graph, f.tq, nullptr, q, k, 4);
    auto rer = turboquant::hnsw_adc_search(f.graph, f.tq, &f.raw, q, k, 4);
    ASSERT_EQ(adc.size(), k);
    ASSERT_EQ(rer.size(), k);
    EXPECT_TRUE(std::is_sorted(adc.scores.begin(), adc.scores.end(), std::greater<>()));
    EXPECT_TRUE(std::is_sorted(rer.scores.begin(), rer.scores.end(), std::greater<>()));
    const auto rq = f.tq.rotate_query(q);
    for (size_t t = 0; t < k; ++t) {
      // Maps an id back to its code row as (id - 500) / 2.
      const size_t v = (adc.ids[t] - 500) / 2;
      EXPECT_EQ(adc.scores[t], f.tq.adc_dot(rq, v));
      EXPECT_EQ(rer.scores[t], plain_dot(q, f.pairs[(rer.ids[t] - 500) / 2].second));
      hits_adc += std::count(exact.begin(), exact.end(), adc.ids[t]);
      hits_rerank += std::count(exact.begin(), exact.end(), rer.ids[t]);
    }
  }
  // Re-ranking must not lose recall and must find at least 95% of the exact top 10.
  EXPECT_GE(hits_rerank, hits_adc);
  EXPECT_GE(static_cast<double>(hits_rerank) / (40.0 * k), 0.95);
}

TEST(HnswAdcSearchTest, CandidateBudgetIsKTimesFactor) {
  AdcFixture f(300, 16, false, 2);
  const auto q = random_pairs(1, 16, 13)[0].second;
  const auto rq = f.tq.rotate_query(q);
  // Factor 0 is treated like 1, as the max in the walk budget mirrors.
  for (size_t factor : {0, 1, 3, 4}) {
    const size_t k = 3;
    // The walk keeps k * factor candidates (at least k); re-ranking picks the best k of them exactly.
    auto walk = f.graph.search_with(k * std::max<size_t>(factor, 1), [&](size_t node) { return f.tq.adc_dot(rq, node); });
    std::vector<std::pair<float, uint64_t>> rescored;
    // Re-scores the candidates exactly; the stable sort then keeps walk order among ties.
    for (uint64_t id : walk.ids) rescored.emplace_back(plain_dot(q, f.pairs[(id - 500) / 2].second), id);
    std::stable_sort(rescored.begin(), rescored.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto got = turboquant::hnsw_adc_search(f.graph, f.tq, &f.raw, q, k, factor);
    ASSERT_EQ(got.size(), k);
    for (size_t t = 0; t < k; ++t) EXPECT_EQ(got.ids[t], rescored[t].second) << "factor " << factor;
  }
  // A product that overflows falls back to k.
  auto huge = turboquant::hnsw_adc_search(f.graph, f.tq, nullptr, q, std::numeric_limits<size_t>::max() / 2, 4);
  EXPECT_LE(huge.size(), f.graph.size());
  EXPECT_FALSE(huge.empty());
}

TEST(HnswAdcSearchTest, NodesWithoutCodesAndUnusableRawVectors) {
  AdcFixture f(100, 8, false, 4);
  // k of 0 and an empty graph give empty results.
  EXPECT_TRUE(turboquant::hnsw_adc_search(f.graph, f.tq, &f.raw, f.pairs[0].second, 0, 4).empty());
  EXPECT_TRUE(turboquant::hnsw_adc_search(HnswIndex(), f.tq, &f.raw, f.pairs[0].second, 5, 4).empty());

  // Codes only for the even-numbered vectors: the others score -inf and come last.
  std::vector<IdVector> half;
  for (size_t i = 0; i < f.pairs.size(); i += 2) half.push_back(f.pairs[i]);
  // The codes cover only pairs at even positions, so code row v holds pairs[2v] and scores must be
  // looked up by id.
  const auto tq_half = make(half, false, 4);
  ::setenv("QUELMAR_HNSW_EF_SEARCH", "1000", 1);
  auto got = turboquant::hnsw_adc_search(f.graph, tq_half, nullptr, f.pairs[3].second, 100, 1);
  ::unsetenv("QUELMAR_HNSW_EF_SEARCH");
  ASSERT_EQ(got.size(), 100u);
  // The first 50 results are the nodes that have codes; the other 50 score -inf.
  for (size_t t = 0; t < 50; ++t) EXPECT_EQ((got.ids[t] - 500) / 2 % 2, 0u) << t;
  for (size_t t = 50; t < 100; ++t) EXPECT_EQ(got.scores[t], -std::numeric_limits<float>::infinity());

  // With exact vectors for every id, those -inf candidates are re-scored too.
  auto rer = turboquant::hnsw_adc_search(f.graph, tq_half, &f.raw, f.pairs[3].second, 5, 4);
  // With raw vectors for every id, even the nodes that have no codes get finite exact scores.
  for (float s : rer.scores) EXPECT_TRUE(std::isfinite(s));

  // Empty or incomplete raw snapshots keep the ADC scores.
  const auto adc = turboquant::hnsw_adc_search(f.graph, f.tq, nullptr, f.pairs[3].second, 5, 4);
  VectorSnapshot empty;
  empty.dim = 8;
  // An empty raw snapshot leaves the result exactly as without one.
  EXPECT_EQ(turboquant::hnsw_adc_search(f.graph, f.tq, &empty, f.pairs[3].second, 5, 4), adc);
  VectorSnapshot incomplete = f.raw;
  incomplete.vectors.pop_back();
  // A flat buffer one float short is ignored as a whole, not used for the rows it still covers.
  EXPECT_EQ(turboquant::hnsw_adc_search(f.graph, f.tq, &incomplete, f.pairs[3].second, 5, 4), adc);

  // Ids in any order, one of them twice: the later vector of a repeated id is the one scored (here the
  // raw snapshot's order is shuffled the same way, so re-ranking must find positions by id too).
  std::vector<IdVector> shuffled(f.pairs.rbegin(), f.pairs.rend());
  shuffled.push_back({f.pairs[3].first, f.pairs[4].second});
  const auto tq_shuffled = make(shuffled, false, 4);
  ::setenv("QUELMAR_HNSW_EF_SEARCH", "1000", 1);
  auto all = turboquant::hnsw_adc_search(f.graph, tq_shuffled, nullptr, f.pairs[3].second, 100, 1);
  ::unsetenv("QUELMAR_HNSW_EF_SEARCH");
  ASSERT_EQ(all.size(), 100u);
  const auto rq = tq_shuffled.rotate_query(f.pairs[3].second);
  for (size_t t = 0; t < all.size(); ++t) {
    const size_t i = (all.ids[t] - 500) / 2;
    // In the reversed list, node i sits at row n - 1 - i, except id 3, whose later copy at the end
    // holds pairs[4]'s vector.
    const size_t v = i == 3 ? shuffled.size() - 1 : f.pairs.size() - 1 - i;
    EXPECT_EQ(all.scores[t], tq_shuffled.adc_dot(rq, v)) << i;
  }
  VectorSnapshot raw_shuffled = *VectorSnapshot::from_pairs(8, shuffled);
  auto rer_shuffled = turboquant::hnsw_adc_search(f.graph, tq_shuffled, &raw_shuffled, f.pairs[3].second, 5, 4);
  for (size_t t = 0; t < rer_shuffled.size(); ++t) {
    const size_t i = (rer_shuffled.ids[t] - 500) / 2;
    // Re-ranking also uses the later vector for id 3, so its exact score is taken against
    // pairs[4].
    EXPECT_EQ(rer_shuffled.scores[t], plain_dot(f.pairs[3].second, f.pairs[i == 3 ? 4 : i].second));
  }

  // No vector of the snapshot is in the graph: every score -inf, the walk still returns k nodes.
  std::vector<IdVector> foreign{{1, std::vector<float>(8, 1.0f)}};
  auto none = turboquant::hnsw_adc_search(f.graph, make(foreign, false, 2), nullptr, f.pairs[3].second, 4, 4);
  ASSERT_EQ(none.size(), 4u);
  for (float s : none.scores) EXPECT_EQ(s, -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace quelmar::dense
