/*
 * Times CandidateSet::sort_by_score on 16, 1000 and 100000 random scores drawn from a fixed seed.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "quelmar/core/candidate_set.h"

namespace {

void BM_SortByScore(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  quelmar::core::CandidateSet base;
  for (int64_t i = 0; i < state.range(0); ++i) base.push(static_cast<uint64_t>(i), dist(rng));
  for (auto _ : state) {
    // Every iteration sorts a fresh unsorted copy of the base, so the copy's cost is timed too.
    auto c = base;
    c.sort_by_score(true);
    benchmark::DoNotOptimize(c.ids.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByScore)->Arg(16)->Arg(1000)->Arg(100000);

}  // namespace
