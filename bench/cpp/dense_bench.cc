// Dense retrieval kernels: one query against many vectors with the sequential loop and with each
// lane-parallel variant (same bits, different speed).
#include <benchmark/benchmark.h>

#include <random>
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

}  // namespace
