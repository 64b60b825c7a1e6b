// The corpus store's own costs: growing the graphs batch by batch (extension) against building them from
// scratch, exact vector search over a table, and chain-graph expansion of a tier-2 list.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quelmar/index/corpus_store.h"
#include "quelmar/index/graph_expand.h"

namespace {

using quelmar::core::CandidateSet;
using quelmar::core::IngestDoc;
using quelmar::index::CorpusStore;

std::vector<IngestDoc> random_docs(std::mt19937& rng, size_t n, size_t dim) {
  std::normal_distribution<float> dist;
  std::vector<IngestDoc> docs(n);
  for (auto& d : docs) {
    d.text = "some words of text";
    d.embedding.emplace(dim);
    for (float& x : *d.embedding) x = dist(rng);
  }
  return docs;
}

// A table of range(0) documents receiving one more batch of range(1) documents: the graphs grow.
void BM_AddBatchToTable(benchmark::State& state) {
  const size_t base = static_cast<size_t>(state.range(0)), batch = static_cast<size_t>(state.range(1));
  std::mt19937 rng(3);
  CorpusStore seed;
  seed.add_documents("t", random_docs(rng, base, 64), 4, {});
  const auto more = random_docs(rng, batch, 64);
  for (auto _ : state) {
    state.PauseTiming();
    CorpusStore store = std::move(seed);
    state.ResumeTiming();
    store.add_documents("t", more, 4, {});
    state.PauseTiming();
    seed = CorpusStore{};
    seed.add_documents("t", random_docs(rng, base, 64), 4, {});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddBatchToTable)->Args({2000, 10})->Unit(benchmark::kMillisecond);

// The same table's graphs built from scratch, as a restore would force.
void BM_RebuildGraphsFromScratch(benchmark::State& state) {
  std::mt19937 rng(3);
  CorpusStore store;
  store.add_documents("t", random_docs(rng, static_cast<size_t>(state.range(0)), 64), 4, {});
  const auto graph = *store.hnsw_snapshot("t");
  for (auto _ : state) {
    store.restore_hnsw("t", graph);
    store.rebuild_hnsw("t");
  }
}
BENCHMARK(BM_RebuildGraphsFromScratch)->Arg(2010)->Unit(benchmark::kMillisecond);

void BM_ExactVectorSearch(benchmark::State& state) {
  std::mt19937 rng(5);
  CorpusStore store;
  quelmar::core::IngestFlags deferred;
  deferred.defer_dense = true;  // no graphs: every query is scored exactly
  store.add_documents("t", random_docs(rng, static_cast<size_t>(state.range(0)), 128), 4, deferred);
  const auto query = *random_docs(rng, 1, 128)[0].embedding;
  for (auto _ : state) benchmark::DoNotOptimize(store.vector_search("t", query, 20));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExactVectorSearch)->Arg(20000);

void BM_GraphExpand(benchmark::State& state) {
  CorpusStore store;
  store.add_documents("t", std::vector<IngestDoc>(100000, IngestDoc{"x", std::nullopt, {}, {}}), 4, {});
  CandidateSet seeds;
  for (uint64_t i = 0; i < 100; ++i) seeds.push(i * 997, 1.0f);
  for (auto _ : state) benchmark::DoNotOptimize(quelmar::index::graph_expand::expand(store, "t", seeds, 2));
}
BENCHMARK(BM_GraphExpand);

}  // namespace
