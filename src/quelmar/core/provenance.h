// The explanation of one search: what every tier kept and dropped, how the knobs changed scores, what was
// returned. Collected only when a search asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::core {

struct ScoredDoc {
  DocId id = 0;
  float score = 0;
  bool operator==(const ScoredDoc&) const = default;
};

enum class DropStage : uint8_t { MetadataFilter = 0, Tier1BudgetCut, Tier2BudgetCut, CragFilter, Tier3BudgetCut };
std::string_view drop_stage_name(DropStage s);

struct DropRecord {
  DocId id = 0;
  DropStage stage = DropStage::MetadataFilter;
  std::string reason;
  bool operator==(const DropRecord&) const = default;
};

struct TierTrace {
  std::vector<ScoredDoc> bm25_candidates;
  std::vector<ScoredDoc> hnsw_candidates;
  std::vector<ScoredDoc> rrf_merged;
  std::vector<DropRecord> drops;
  uint64_t latency_us = 0;
  bool operator==(const TierTrace&) const = default;
};

struct ScoreBreakdown {
  DocId id = 0;
  float base = 0;
  float boost = 0;
  float decay = 0;
  float final_score = 0;
  bool operator==(const ScoreBreakdown&) const = default;
};

// Per facet field: its values with their counts.
using FacetCounts = std::vector<std::pair<std::string, std::vector<std::pair<std::string, uint64_t>>>>;

struct ProvenanceRecord {
  std::string query;
  std::optional<std::string> strategy;
  TierTrace tier1;
  TierTrace tier2;
  TierTrace tier3;
  std::vector<DocId> final_ids;
  double total_latency_ms = 0;
  FacetCounts facets;
  std::vector<ScoreBreakdown> score_breakdown;
  // Cluster workers whose segments are missing from this answer; written only when there are any.
  std::vector<std::string> failed_workers;
  // A distributed search: the cluster workers asked, and the parts that ran in this process instead
  // ("dense": the workers answer BM25 only); written only for such a search.
  std::optional<uint32_t> cluster_workers;
  std::vector<std::string> local_parts;
};

util::Json to_json(const ProvenanceRecord& r);
util::Result<ProvenanceRecord> provenance_from_json(const util::Json& j);

// Every recording call is a no-op on a disabled collector, so the pipeline records unconditionally.
class ProvenanceCollector {
 public:
  ProvenanceCollector() = default;  // disabled
  ProvenanceCollector(std::string query, std::optional<std::string> strategy);

  bool enabled() const { return enabled_; }
  ProvenanceRecord& record() { return record_; }

  void record_bm25(DocId id, float score);
  void record_hnsw(DocId id, float score);
  void record_tier1_drop(DocId id, std::string reason);
  void record_rrf(DocId id, float score);
  void record_drop(DocId id, DropStage stage, std::string reason);
  void set_score_breakdown(std::vector<ScoreBreakdown> list);
  void set_final(const std::vector<DocId>& ids);
  void set_facets(FacetCounts facets);
  std::optional<ProvenanceRecord> finish();

 private:
  bool enabled_ = false;
  ProvenanceRecord record_;
};

}  // namespace quelmar::core
