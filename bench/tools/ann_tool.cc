// Builds a graph over a raw float32 file and answers queries from another, one at a time on one thread,
// for bench/dense_ann.py. Prints one JSON object per line: the build, then one line per expansion budget.
//
//   quelmar_ann_tool BASE N DIM QUERIES NQ TRUTH K BUILD THREADS EF[,EF...] [GRAPH_FILE]
//
// With GRAPH_FILE the graph is read from that file when it exists (build_s is then 0), else built and
// written there: search-side changes can be measured without rebuilding.
// BASE and QUERIES hold N (NQ) rows of DIM little-endian float32; TRUTH holds NQ rows of K uint32 (the
// exact best K base rows of each query); BUILD is "exact" or "diversified"; THREADS sizes the build pool.
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quelmar/dense/hnsw.h"
#include "quelmar/simd/kernels.h"
#include "quelmar/util/files.h"

namespace {

template <typename T>
std::vector<T> read_file(const char* path, size_t count) {
  std::vector<T> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", count, path);
    std::exit(2);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this thread or of the whole process: on a shared machine it leaves out the time other
// processes held the cores.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11 && argc != 12) {
    std::fprintf(stderr, "usage: %s BASE N DIM QUERIES NQ TRUTH K BUILD THREADS EF[,EF...] [GRAPH_FILE]\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[2], nullptr, 10), dim = std::strtoull(argv[3], nullptr, 10);
  const size_t nq = std::strtoull(argv[5], nullptr, 10), k = std::strtoull(argv[7], nullptr, 10);
  const auto how = quelmar::dense::hnsw::parse_graph_build(argv[8]);
  const int threads = std::atoi(argv[9]);
  if (!how || threads < 1 || n == 0 || dim == 0 || k == 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  const auto base = read_file<float>(argv[1], n * dim);
  const auto queries = read_file<float>(argv[4], nq * dim);
  const auto truth = read_file<uint32_t>(argv[6], nq * k);

  std::vector<uint64_t> ids(n);
  std::vector<std::vector<float>> rows(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = i;
    rows[i].assign(base.begin() + i * dim, base.begin() + (i + 1) * dim);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<quelmar::dense::HnswIndex> graph;
  const std::string graph_file = argc == 12 ? argv[11] : "";
  double build_s = 0.0, build_cpu_s = 0.0;
  if (auto bytes = graph_file.empty() ? quelmar::util::Result<std::string>(quelmar::util::err("no file"))
                                      : quelmar::util::read_file(graph_file);
      bytes.is_ok()) {
    auto decoded = quelmar::dense::hnsw::decode_index(*bytes);
    if (decoded.is_ok()) graph = std::move(*decoded);
  }
  if (!graph) {
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    tbb::task_arena arena(threads);
    arena.execute([&] { graph = quelmar::dense::HnswIndex::build(std::move(ids), std::move(rows), *how); });
    build_s = seconds_since(t0);
    build_cpu_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    if (graph && !graph_file.empty()) (void)quelmar::dense::hnsw::write_index_file(graph_file, *graph, false);
  }
  if (!graph) {
    std::fprintf(stderr, "build failed\n");
    return 1;
  }
  std::printf("{\"build\": \"%s\", \"threads\": %d, \"build_s\": %.3f, \"build_cpu_s\": %.3f}\n", argv[8], threads,
              build_s, build_cpu_s);

  std::stringstream efs(argv[10]);
  for (std::string ef; std::getline(efs, ef, ',');) {
    ::setenv("QUELMAR_HNSW_EF_SEARCH", ef.c_str(), 1);
    size_t hits = 0;
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<quelmar::core::CandidateSet> answers;
    answers.reserve(nq);
    for (size_t q = 0; q < nq; ++q) answers.push_back(graph->search({queries.data() + q * dim, dim}, k));
    const double search_s = seconds_since(t1);
    const double search_cpu_s = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    for (size_t q = 0; q < nq; ++q) {
      const std::set<uint64_t> want(truth.begin() + q * k, truth.begin() + (q + 1) * k);
      for (uint64_t id : answers[q].ids) hits += want.count(id);
    }
    // The same walks again, untimed, counting the vectors each one scores.
    size_t scored = 0;
    const auto& g = *graph;
    for (size_t q = 0; q < nq; ++q) {
      const float* query = queries.data() + q * dim;
      g.search_with_batch(k, [&](std::span<const uint32_t> nodes, float* out) {
        scored += nodes.size();
        for (size_t t = 0; t < nodes.size(); ++t) out[t] = quelmar::simd::dot_f32({query, dim}, g.vector(nodes[t]));
      });
    }
    std::printf("{\"ef\": %s, \"recall\": %.4f, \"qps\": %.1f, \"cpu_qps\": %.1f, \"scored_per_query\": %.1f}\n",
                ef.c_str(), static_cast<double>(hits) / static_cast<double>(nq * k), static_cast<double>(nq) / search_s,
                static_cast<double>(nq) / search_cpu_s,
                static_cast<double>(scored) / static_cast<double>(nq));
    std::fflush(stdout);
  }
  return 0;
}
