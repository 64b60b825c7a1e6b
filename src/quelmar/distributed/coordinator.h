// Fans one table's per-segment BM25 search out to the cluster's workers and merges the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/distributed/cluster_config.h"
#include "quelmar/util/status.h"

namespace quelmar::distributed {

struct Coordinator {
  // Segment s goes to workers[s mod worker count], one request at a time; at most 4k candidates are kept
  // across all segments before the final sort and cut to k.
  static util::Result<core::CandidateSet> search_segments(const ClusterConfig& config, const std::string& table,
                                                          const std::string& query, uint32_t k,
                                                          const std::vector<uint32_t>& segments);
};

class ClusterClient {
 public:
  explicit ClusterClient(ClusterConfig config) : config_(std::move(config)) {}
  static std::optional<ClusterClient> from_env();

  const ClusterConfig& config() const { return config_; }
  util::Result<core::CandidateSet> segment_bm25_search(const std::string& table, const std::string& query, uint32_t k,
                                                       const std::vector<uint32_t>& segments) const;

 private:
  ClusterConfig config_;
};

}  // namespace quelmar::distributed
