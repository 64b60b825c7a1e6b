// BM25 latency: the in-memory WAND search and the in-place QBM3 search (block-max WAND), on a synthetic
// Zipf corpus and, when the evaluation collections are present (QUELMAR_BENCH_DATA, default
// ../shared/data), on SciFact and NFCorpus with nDCG@10 reported as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/qbm3_search.h"
#include "quelmar/util/json.h"

namespace {

using namespace quelmar;
using namespace quelmar::sparse;

// One searchable corpus. finish() must run after the snapshot is filled, because qbm3 and meta
// derive from it. query_ids and qrels stay empty for the synthetic corpus, which disables the nDCG
// counter.
struct Collection {
  Bm25Snapshot snapshot;
  std::string qbm3;
  Bm25Qbm3Meta meta;
  std::vector<std::string> queries;
  std::vector<std::string> query_ids;
  std::vector<std::string> doc_names;                       // doc id -> collection id
  std::map<std::string, std::map<std::string, int>> qrels;  // query -> doc -> grade

  // Encoding must precede parsing: meta is read from the qbm3 bytes just stored.
  void finish() {
    qbm3 = encode_qbm3(snapshot);
    meta = *Bm25Qbm3Meta::parse(qbm3);
  }
};

// Zipf-distributed words over a 100k vocabulary, 100k documents of 20..100 words.
const Collection& synthetic() {
  // Built once on the first call and never freed. Both synthetic benchmarks share it.
  static const Collection* c = [] {
    auto* col = new Collection;
    std::mt19937_64 rng(42);
    const size_t vocab = 100000;
    std::vector<double> cdf(vocab);
    double sum = 0;
    // Running sum of 1/(i+1)^1.05, so cdf[0] = 1 and cdf[1] ≈ 1.483, and sum ends as the total
    // weight.
    for (size_t i = 0; i < vocab; ++i) cdf[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), 1.05));
    auto word = [&] {
      // u is drawn uniformly in [0, sum), and lower_bound takes the first index whose cdf reaches
      // u. For example, u = 1.2 picks index 1, so each index is chosen in proportion to its
      // weight.
      const double u = std::uniform_real_distribution<double>(0, sum)(rng);
      return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    };
    Bm25Builder builder;
    std::string text;
    for (uint64_t id = 0; id < 100000; ++id) {
      text.clear();
      // 20 plus 0..80 gives 20 to 100 words.
      const size_t len = 20 + rng() % 81;
      for (size_t j = 0; j < len; ++j) text += "w" + std::to_string(word()) + " ";
      builder.add(id, text);
    }
    col->snapshot = std::move(builder).finish();
    for (int q = 0; q < 200; ++q) {
      std::string query;
      const int n = 2 + static_cast<int>(rng() % 4);
      // Two to five terms, each folded by modulo into the 5000 ids that word() favours most.
      for (int i = 0; i < n; ++i) query += "w" + std::to_string(word() % 5000) + " ";
      col->queries.push_back(query);
    }
    col->finish();
    return col;
  }();
  return *c;
}

std::string data_dir() {
  const char* d = std::getenv("QUELMAR_BENCH_DATA");
  return d ? d : "../shared/data";
}

// A BEIR-layout collection: corpus.jsonl, queries.jsonl, qrels/test.tsv. Null when absent.
const Collection* beir(const std::string& name) {
  // A missing collection is cached as null too, so later calls do not reopen the files.
  static std::map<std::string, std::unique_ptr<Collection>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  auto col = std::make_unique<Collection>();
  const std::string dir = data_dir() + "/" + name;
  std::ifstream corpus(dir + "/corpus.jsonl");
  std::ifstream queries(dir + "/queries.jsonl");
  std::ifstream qrels(dir + "/qrels/test.tsv");
  // If any of the three files is missing, the collection counts as absent.
  if (!corpus || !queries || !qrels) return cache.emplace(name, nullptr).first->second.get();
  std::string line;
  Bm25Builder builder;
  while (std::getline(corpus, line)) {
    auto j = util::parse_json(line);
    if (!j) continue;
    // A document's search id is its position in doc_names, so doc_names[id] maps a result back to
    // its collection id for ndcg10.
    col->doc_names.push_back((*j)["_id"].get<std::string>());
    builder.add(col->doc_names.size() - 1,
                (*j).value("title", std::string()) + " " + (*j).value("text", std::string()));
  }
  col->snapshot = std::move(builder).finish();
  // The first qrels line is skipped as a header.
  std::getline(qrels, line);  // header
  while (std::getline(qrels, line)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // Columns are query id, document id and grade. Lines with fewer than two tabs are ignored.
    col->qrels[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = std::atoi(line.c_str() + b + 1);
  }
  while (std::getline(queries, line)) {
    auto j = util::parse_json(line);
    if (!j) continue;
    const std::string id = (*j)["_id"].get<std::string>();
    // Unjudged queries are dropped. This keeps queries and query_ids parallel and ensures ndcg10's
    // qrels.at never misses.
    if (!col->qrels.count(id)) continue;
    col->query_ids.push_back(id);
    col->queries.push_back((*j)["text"].get<std::string>());
  }
  col->finish();
  return cache.emplace(name, std::move(col)).first->second.get();
}

// Each judged document in the top ten adds (2^grade − 1) / log2(rank + 2). A grade-1 hit at rank 0
// adds 1, and at rank 1 adds about 0.631. The sum is divided by the same sum over the best
// possible grades, and a query with no positive grades scores 0.
double ndcg10(const Collection& c, size_t q, const core::CandidateSet& r) {
  const auto& judged = c.qrels.at(c.query_ids[q]);
  double dcg = 0;
  for (size_t i = 0; i < r.size() && i < 10; ++i) {
    auto it = judged.find(c.doc_names[r.ids[i]]);
    if (it != judged.end()) dcg += (std::pow(2.0, it->second) - 1) / std::log2(static_cast<double>(i) + 2);
  }
  std::vector<int> grades;
  for (auto& [d, g] : judged) grades.push_back(g);
  // Reverse iterators sort the grades in descending order, which gives the ideal ranking.
  std::sort(grades.rbegin(), grades.rend());
  double ideal = 0;
  for (size_t i = 0; i < grades.size() && i < 10; ++i)
    ideal += (std::pow(2.0, grades[i]) - 1) / std::log2(static_cast<double>(i) + 2);
  return ideal > 0 ? dcg / ideal : 0;
}

template <typename Search>
void run(benchmark::State& state, const Collection* c, Search search) {
  if (!c) {
    state.SkipWithError("collection not found (set QUELMAR_BENCH_DATA)");
    return;
  }
  // k comes from the benchmark argument. The nDCG pass below always uses 10.
  const size_t k = static_cast<size_t>(state.range(0));
  size_t q = 0;
  for (auto _ : state) {
    auto r = search(*c, c->queries[q], k);
    benchmark::DoNotOptimize(r.ids.data());
    // Queries are cycled in order, so long runs repeat them.
    q = (q + 1) % c->queries.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Quality is measured after timing, over every query once, and only for BEIR collections.
  if (!c->query_ids.empty()) {
    double total = 0;
    for (size_t i = 0; i < c->queries.size(); ++i) total += ndcg10(*c, i, search(*c, c->queries[i], 10));
    state.counters["ndcg@10"] = total / static_cast<double>(c->queries.size());
  }
}

core::CandidateSet in_memory(const Collection& c, const std::string& q, size_t k) {
  return bm25_search(c.snapshot, q, k);
}
core::CandidateSet qbm3(const Collection& c, const std::string& q, size_t k) {
  // The view is constructed inside each call, so its setup is part of the measured latency.
  return Bm25Qbm3View(c.qbm3, c.meta).search_with_threads(q, k, 1);
}

void BM_Bm25Search_Synthetic(benchmark::State& s) { run(s, &synthetic(), in_memory); }
void BM_Qbm3Search_Synthetic(benchmark::State& s) { run(s, &synthetic(), qbm3); }
void BM_Bm25Search_SciFact(benchmark::State& s) { run(s, beir("scifact"), in_memory); }
void BM_Qbm3Search_SciFact(benchmark::State& s) { run(s, beir("scifact"), qbm3); }
void BM_Bm25Search_NFCorpus(benchmark::State& s) { run(s, beir("nfcorpus"), in_memory); }
void BM_Qbm3Search_NFCorpus(benchmark::State& s) { run(s, beir("nfcorpus"), qbm3); }

// Building one segment's BM25 snapshot and its QBM3 bytes from SciFact's texts (what a flush or a bulk
// load's sidecar build does per segment), in documents per second.
void BM_Bm25Build_SciFact(benchmark::State& state) {
  // Loaded once. A missing corpus leaves the list empty, and the benchmark is skipped.
  static const std::vector<std::string>* texts = [] {
    auto* out = new std::vector<std::string>;
    std::ifstream corpus(data_dir() + "/scifact/corpus.jsonl");
    std::string line;
    while (std::getline(corpus, line)) {
      auto j = util::parse_json(line);
      if (j) out->push_back((*j).value("title", std::string()) + " " + (*j).value("text", std::string()));
    }
    return out;
  }();
  if (texts->empty()) {
    state.SkipWithError("SciFact not found");
    return;
  }
  for (auto _ : state) {
    Bm25Builder builder;
    for (size_t i = 0; i < texts->size(); ++i) builder.add(i, (*texts)[i]);
    // Both the snapshot build and the QBM3 encoding are timed. Keeping the byte count alive
    // prevents the work from being discarded.
    benchmark::DoNotOptimize(encode_qbm3(std::move(builder).finish()).size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts->size()));
}

// The synthetic corpus runs at k = 10 and k = 100, and the BEIR collections only at k = 10.
BENCHMARK(BM_Bm25Search_Synthetic)->Arg(10)->Arg(100);
BENCHMARK(BM_Qbm3Search_Synthetic)->Arg(10)->Arg(100);
BENCHMARK(BM_Bm25Search_SciFact)->Arg(10);
BENCHMARK(BM_Qbm3Search_SciFact)->Arg(10);
BENCHMARK(BM_Bm25Search_NFCorpus)->Arg(10);
BENCHMARK(BM_Qbm3Search_NFCorpus)->Arg(10);
BENCHMARK(BM_Bm25Build_SciFact)->Unit(benchmark::kMillisecond);

}  // namespace
