#include "quelmar/distributed/coordinator.h"

#include <limits>

#include "quelmar/distributed/rpc.h"

namespace quelmar::distributed {

util::Result<core::CandidateSet> Coordinator::search_segments(const ClusterConfig& config, const std::string& table,
                                                              const std::string& query, uint32_t k,
                                                              const std::vector<uint32_t>& segments) {
  core::CandidateSet result;
  if (segments.empty() || config.workers.empty()) return result;
  const uint64_t kk = k;
  const uint64_t n = segments.size();
  const uint64_t want = (n != 0 && kk > std::numeric_limits<uint64_t>::max() / n) ? std::numeric_limits<uint64_t>::max()
                                                                                  : kk * n;
  // Reserve no more than the cap can ever hold.
  result = core::CandidateSet::with_capacity(static_cast<size_t>(std::min<uint64_t>(want, 4 * kk)));
  const uint64_t cap = 4 * kk;
  for (uint32_t s : segments) {
    const WorkerNode& worker = config.workers[s % config.workers.size()];
    QM_ASSIGN_OR_RETURN(rpc::Response resp, rpc::call(worker.addr, rpc::SegmentSearchRequest{table, s, query, k}));
    if (const auto* e = std::get_if<rpc::ErrorResponse>(&resp)) return util::err(e->message);
    const auto& c = std::get<rpc::OkResponse>(resp).candidates;
    for (size_t i = 0; i < c.ids.size() && result.size() < cap; ++i) result.push(c.ids[i], c.scores[i]);
  }
  result.sort_by_score(true);
  if (result.size() > k) result = result.slice_range(0, k);
  return result;
}

std::optional<ClusterClient> ClusterClient::from_env() {
  auto cfg = ClusterConfig::from_env();
  if (!cfg) return std::nullopt;
  return ClusterClient(std::move(*cfg));
}

util::Result<core::CandidateSet> ClusterClient::segment_bm25_search(const std::string& table, const std::string& query,
                                                                    uint32_t k,
                                                                    const std::vector<uint32_t>& segments) const {
  return Coordinator::search_segments(config_, table, query, k, segments);
}

}  // namespace quelmar::distributed
