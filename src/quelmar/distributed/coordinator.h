// Fans one table's per-segment BM25 search out to the cluster's workers and merges the answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/distributed/cluster_config.h"
#include "quelmar/distributed/rpc.h"
#include "quelmar/util/status.h"

namespace quelmar::distributed {

// Whether segment `segment` can hold document `id`; the coordinator knows its own table's id ranges.
using SegmentIdCheck = std::function<bool(uint32_t segment, uint64_t id)>;

struct WorkerFailure {
  std::string worker;  // the worker's id
  std::string message;
  bool operator==(const WorkerFailure&) const = default;
};

struct FanoutAnswer {
  core::CandidateSet candidates;        // every good reply merged, sorted by score, cut to `keep`
  std::vector<WorkerFailure> failures;  // in worker order
  size_t workers_asked = 0;
  bool all_failed() const { return workers_asked > 0 && failures.size() == workers_asked; }
};

// The call options of a configuration: its own timeouts and token, else the environment's, else defaults.
rpc::CallOptions call_options(const ClusterConfig& config);

struct Coordinator {
  // Segment s goes to workers[s mod worker count]. Each worker is asked for its segments in turn on a
  // thread of its own, so a round of requests waits at most one timeout. A worker whose call fails, that
  // answers with an error, or whose reply does not hold up (lengths, ids outside the segment, duplicate
  // ids, scores that are not finite) is a failed worker: its later segments are not asked and it is named
  // in the failures. The good replies are merged whole, sorted by score (ties by id) and cut to `keep`, so
  // the answer is the one a local search over the same segments gives.
  // `bm25`: the query's own BM25 parameters, sent along; none for the defaults.
  static FanoutAnswer search_segments(const ClusterConfig& config, const std::string& table, const std::string& query,
                                      uint32_t k, const std::vector<uint32_t>& segments, uint64_t keep,
                                      const SegmentIdCheck& id_check = nullptr,
                                      const std::optional<sparse::Bm25Params>& bm25 = std::nullopt);
};

class ClusterClient {
 public:
  explicit ClusterClient(ClusterConfig config) : config_(std::move(config)) {}
  static std::optional<ClusterClient> from_env();

  const ClusterConfig& config() const { return config_; }
  FanoutAnswer segment_bm25_search(const std::string& table, const std::string& query, uint32_t k,
                                   const std::vector<uint32_t>& segments, uint64_t keep,
                                   const SegmentIdCheck& id_check = nullptr,
                                   const std::optional<sparse::Bm25Params>& bm25 = std::nullopt) const;

 private:
  ClusterConfig config_;
};

}  // namespace quelmar::distributed
