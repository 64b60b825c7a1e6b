// Dense retrieval kernels: one query against many vectors with the sequential loop and with each
// lane-parallel variant (same bits, different speed).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quelmar/simd/kernel_variants.h"
#include "quelmar/simd/kernels.h"

namespace {

using quelmar::simd::dot_batch_variants;

struct DotData {
  std::vector<float> query, rows;
  std::vector<const float*> ptrs;
  DotData(size_t dim, size_t count) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist;
    query.resize(dim);
    rows.resize(dim * count);
    for (auto& x : query) x = dist(rng);
    for (auto& x : rows) x = dist(rng);
    // Scattered order, as neighbour lists reach vectors.
    for (size_t v = 0; v < count; ++v) ptrs.push_back(rows.data() + ((v * 7919) % count) * dim);
  }
};

// range(0) = dim, range(1) = variant index (0 is the sequential portable loop).
void BM_DotBatch(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0)), count = 1024;
  const auto variants = dot_batch_variants();
  const size_t which = static_cast<size_t>(state.range(1));
  if (which >= variants.size()) {
    state.SkipWithError("variant not supported on this CPU");
    return;
  }
  DotData d(dim, count);
  std::vector<float> out(count);
  for (auto _ : state) {
    variants[which].fn(d.query.data(), dim, d.ptrs.data(), count, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(variants[which].name);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * dim,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DotBatch)->ArgsProduct({{64, 384, 768}, {0, 1, 2}});

// The register-tiled kernel as the exhaustive build uses it: 24 query rows against packed blocks of 16
// vectors, 1024 vectors in all. range(0) = dim, range(1) = variant index (0 is the portable loop).
void BM_DotTile(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0)), count = 1024, rows = 24;
  const auto variants = quelmar::simd::dot_tile_variants();
  const size_t which = static_cast<size_t>(state.range(1));
  if (which >= variants.size()) {
    state.SkipWithError("variant not supported on this CPU");
    return;
  }
  DotData d(dim, count);
  std::vector<float> packed(count * dim);
  for (size_t b = 0; b < count; b += 16) quelmar::simd::pack_block16(d.ptrs.data() + b, 16, dim, packed.data() + b * dim);
  DotData qd(dim, rows);
  std::vector<float> out(rows * 16);
  for (auto _ : state) {
    for (size_t b = 0; b < count; b += 16) {
      variants[which].fn(qd.ptrs.data(), rows, dim, packed.data() + b * dim, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetLabel(variants[which].name);
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * rows * dim,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DotTile)->ArgsProduct({{64, 384, 768}, {0, 1, 2}});

// One query against 1024 vectors packed 16 to a block, as the exact scan keeps them: range(0) = dim,
// range(1) = variant index (0 is the portable loop), range(2) = 1 to pack the scattered vectors inside
// the timed loop (what a per-query pack of candidates would cost).
void BM_DotPacked(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0)), count = 1024;
  const auto variants = quelmar::simd::dot_blocks_variants();
  const size_t which = static_cast<size_t>(state.range(1));
  if (which >= variants.size()) {
    state.SkipWithError("variant not supported on this CPU");
    return;
  }
  const bool pack_each_time = state.range(2) != 0;
  DotData d(dim, count);
  std::vector<float> packed(quelmar::simd::packed16_size(count, dim));
  quelmar::simd::pack_rows16(d.ptrs.data(), count, dim, packed.data());
  std::vector<float> out(count);
  for (auto _ : state) {
    if (pack_each_time) quelmar::simd::pack_rows16(d.ptrs.data(), count, dim, packed.data());
    variants[which].fn(d.query.data(), dim, packed.data(), count / 16, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(variants[which].name) + (pack_each_time ? "+pack" : ""));
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * dim,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DotPacked)->ArgsProduct({{64, 384, 784}, {0, 1, 2}, {0, 1}});

}  // namespace

#include "quelmar/dense/hnsw.h"

namespace {

std::vector<std::vector<float>> unit_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    float norm = 0.0f;
    for (auto& x : v) {
      x = dist(rng);
      norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
  }
  return out;
}

std::vector<uint64_t> iota_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

quelmar::dense::hnsw::GraphBuild how(int64_t arg) {
  return arg ? quelmar::dense::hnsw::GraphBuild::kExact : quelmar::dense::hnsw::GraphBuild::kDiversified;
}

// range(0) = nodes, range(1) = dim.
void BM_HnswBuild(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)), dim = static_cast<size_t>(state.range(1));
  const auto vecs = unit_vectors(n, dim, 1);
  for (auto _ : state) {
    auto index = quelmar::dense::HnswIndex::build(iota_ids(n), vecs, how(state.range(2)));
    benchmark::DoNotOptimize(index);
  }
  state.SetLabel(std::string(quelmar::dense::hnsw::graph_build_name(how(state.range(2)))));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
// range(2): 0 the diversified build, 1 the exhaustive one.
BENCHMARK(BM_HnswBuild)->ArgsProduct({{10000}, {384}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) = nodes, range(1) = dim; default expansion budget 64, k = 10.
void BM_HnswSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)), dim = static_cast<size_t>(state.range(1));
  const auto index = *quelmar::dense::HnswIndex::build(iota_ids(n), unit_vectors(n, dim, 1));
  const auto queries = unit_vectors(64, dim, 2);
  size_t q = 0;
  for (auto _ : state) {
    auto r = index.search(queries[q++ % queries.size()], 10);
    benchmark::DoNotOptimize(r.ids.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HnswSearch)->Args({10000, 384});

}  // namespace

#include "quelmar/dense/turboquant.h"

namespace {

// Graph walk with 4-bit ADC scores over 10000 vectors of 384 components, k = 10; range(0) = 1 re-ranks
// the 4k candidates with exact dot products.
void BM_HnswAdcSearch(benchmark::State& state) {
  const size_t n = 10000, dim = 384;
  const auto vecs = unit_vectors(n, dim, 1);
  std::vector<quelmar::dense::IdVector> pairs;
  for (size_t i = 0; i < n; ++i) pairs.emplace_back(i, vecs[i]);
  const auto graph = *quelmar::dense::HnswIndex::build(iota_ids(n), vecs);
  const auto tq = *quelmar::dense::TurboQuantSnapshot::from_pairs(pairs, false, 4, 3, 5);
  const auto raw = *quelmar::dense::VectorSnapshot::from_pairs(dim, pairs);
  const auto queries = unit_vectors(64, dim, 2);
  size_t q = 0;
  for (auto _ : state) {
    auto r = quelmar::dense::turboquant::hnsw_adc_search(graph, tq, state.range(0) ? &raw : nullptr,
                                                         queries[q++ % queries.size()], 10, 4);
    benchmark::DoNotOptimize(r.ids.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HnswAdcSearch)->Arg(0)->Arg(1);

}  // namespace
