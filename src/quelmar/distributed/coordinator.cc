/*
 * Runs a table's BM25 search for a list of segments on the cluster's workers and merges the
 * replies into one candidate set. search_segments assigns segments to workers by modulo and starts
 * one thread per worker that has segments. Each thread calls rpc::call once per segment, in order,
 * and checks each reply. All threads are joined before the merge, which walks workers in order,
 * drops any worker whose ids collide with an earlier good worker's, then sorts the rest and keeps
 * `keep` candidates. call_options resolves timeouts and the token from the config, then the
 * environment, then the defaults.
 */
#include "quelmar/distributed/coordinator.h"

#include <cmath>
#include <thread>
#include <unordered_set>

#include "quelmar/util/env.h"

namespace quelmar::distributed {
namespace {

// An environment value that is missing, unparsable or outside 1..86400000 is ignored, the same
// range the config parser enforces. For example, 0 falls back to the default.
uint32_t timeout_or(std::optional<uint32_t> configured, const char* env, uint32_t fallback) {
  if (configured) return *configured;
  const auto v = util::env_unsigned(env);
  if (v && *v >= 1 && *v <= 86'400'000) return static_cast<uint32_t>(*v);
  return fallback;
}

// The reasons a reply cannot be trusted; empty when it holds up. `seen` collects the ids of this
// worker's earlier replies, so one document answered for two segments is caught too.
std::string check_reply(const core::CandidateSet& c, uint32_t segment, uint32_t k, const SegmentIdCheck& id_check,
                        std::unordered_set<uint64_t>& seen) {
  // The checks run in a fixed order: lengths, then count against k, then for each id a finite
  // score, the segment range and uniqueness. The first failed check is the reason returned.
  if (c.ids.size() != c.scores.size()) return "reply ids and scores differ in length";
  if (c.ids.size() > k) return "reply holds " + std::to_string(c.ids.size()) + " candidates for k=" + std::to_string(k);
  for (size_t i = 0; i < c.ids.size(); ++i) {
    if (!std::isfinite(c.scores[i])) return "reply score for id " + std::to_string(c.ids[i]) + " is not finite";
    // id_check may be empty; ids are then not tested against segment ranges.
    if (id_check && !id_check(segment, c.ids[i]))
      return "reply id " + std::to_string(c.ids[i]) + " is outside segment " + std::to_string(segment);
    // `seen` lives for the worker's whole run, so it catches a repeat within one reply and a
    // repeat across two of the worker's segments alike.
    if (!seen.insert(c.ids[i]).second) return "reply repeats id " + std::to_string(c.ids[i]);
  }
  return {};
}

// Per-worker state, written only by that worker's thread until the join and then read by the
// merge. Each thread owns its own element, and the vector is never resized while threads run.
struct WorkerRun {
  std::vector<uint32_t> segments;
  std::vector<core::CandidateSet> answers;
  std::optional<std::string> failure;
};

void ask_worker(const WorkerNode& worker, const rpc::CallOptions& options, const rpc::SegmentSearchRequest& request,
                const SegmentIdCheck& id_check, WorkerRun& run) {
  std::unordered_set<uint64_t> seen;
  for (uint32_t s : run.segments) {
    // Each call copies the shared request and sets only the segment, so the threads only ever read
    // the shared request.
    rpc::SegmentSearchRequest one = request;
    one.segment = s;
    auto resp = rpc::call(worker.addr, one, options);
    if (!resp.is_ok()) {
      run.failure = resp.message();
      // The first failure ends this worker's run. Answers already collected stay in run.answers,
      // but the merge skips them because failure is set.
      return;
    }
    if (const auto* e = std::get_if<rpc::ErrorResponse>(&*resp)) {
      run.failure = "error response: " + e->message;
      return;
    }
    auto& c = std::get<rpc::OkResponse>(*resp).candidates;
    if (std::string why = check_reply(c, s, request.k, id_check, seen); !why.empty()) {
      run.failure = "segment " + std::to_string(s) + ": " + why;
      return;
    }
    run.answers.push_back(std::move(c));
  }
}

}  // namespace

rpc::CallOptions call_options(const ClusterConfig& config) {
  rpc::CallOptions o;
  o.connect_timeout_ms =
      timeout_or(config.connect_timeout_ms, "QUELMAR_CLUSTER_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs);
  o.read_timeout_ms = timeout_or(config.read_timeout_ms, "QUELMAR_CLUSTER_READ_TIMEOUT_MS", kDefaultReadTimeoutMs);
  // An empty config token counts as unset, so the environment's token is used. Without either,
  // request_to_json leaves the token member out.
  o.token = config.token.empty() ? util::env_string("QUELMAR_CLUSTER_TOKEN").value_or("") : config.token;
  return o;
}

FanoutAnswer Coordinator::search_segments(const ClusterConfig& config, const std::string& table,
                                          const std::string& query, uint32_t k, const std::vector<uint32_t>& segments,
                                          uint64_t keep, const SegmentIdCheck& id_check,
                                          const std::optional<sparse::Bm25Params>& bm25) {
  FanoutAnswer out;
  // With no segments or no workers the answer is empty and workers_asked is 0, so all_failed() is
  // false.
  if (segments.empty() || config.workers.empty()) return out;
  std::vector<WorkerRun> runs(config.workers.size());
  // For example, segments {0, 1, 2, 5} over 3 workers give worker 0 {0}, worker 1 {1} and worker 2
  // {2, 5}.
  for (uint32_t s : segments) runs[s % config.workers.size()].segments.push_back(s);
  const rpc::CallOptions options = call_options(config);
  const rpc::SegmentSearchRequest request{table, 0, query, k, bm25};

  std::vector<std::thread> threads;
  for (size_t w = 0; w < runs.size(); ++w) {
    if (runs[w].segments.empty()) continue;
    ++out.workers_asked;
    // std::cref and std::ref pass references into each thread. config, options, request, id_check
    // and runs outlive the threads because every thread is joined before this function reads runs
    // or returns.
    threads.emplace_back(ask_worker, std::cref(config.workers[w]), std::cref(options), std::cref(request),
                         std::cref(id_check), std::ref(runs[w]));
  }
  for (auto& t : threads) t.join();

  // Two workers answering the same document means one of them serves the wrong data: the later one
  // in worker order is named, and its answer is left out.
  std::unordered_set<uint64_t> seen;
  // A worker's ids are first tested only against ids of earlier good workers. They are added to
  // `seen` only if no collision was found, so a worker that fails here never causes a later worker
  // to fail.
  for (size_t w = 0; w < runs.size(); ++w) {
    WorkerRun& run = runs[w];
    if (!run.failure) {
      for (const auto& c : run.answers)
        for (uint64_t id : c.ids)
          if (!run.failure && seen.count(id)) run.failure = "reply repeats id " + std::to_string(id) + " of another worker";
      if (!run.failure)
        for (const auto& c : run.answers) seen.insert(c.ids.begin(), c.ids.end());
    }
    if (run.failure) {
      out.failures.push_back({config.workers[w].id, *run.failure});
      continue;
    }
    for (const auto& c : run.answers)
      for (size_t i = 0; i < c.ids.size(); ++i) out.candidates.push(c.ids[i], c.scores[i]);
  }
  out.candidates.sort_by_score(true);
  // For example, 3 workers returning 10 candidates each with keep 15 merge 30 candidates, and the
  // first 15 after sorting remain.
  if (out.candidates.size() > keep) out.candidates = out.candidates.slice_range(0, keep);
  return out;
}

std::optional<ClusterClient> ClusterClient::from_env() {
  auto cfg = ClusterConfig::from_env();
  if (!cfg) return std::nullopt;
  return ClusterClient(std::move(*cfg));
}

FanoutAnswer ClusterClient::segment_bm25_search(const std::string& table, const std::string& query, uint32_t k,
                                                const std::vector<uint32_t>& segments, uint64_t keep,
                                                const SegmentIdCheck& id_check,
                                                const std::optional<sparse::Bm25Params>& bm25) const {
  // Forwards to search_segments with the configuration this client was built with.
  return Coordinator::search_segments(config_, table, query, k, segments, keep, id_check, bm25);
}

}  // namespace quelmar::distributed
