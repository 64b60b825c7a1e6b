// The state of one query as it moves through the tiered pipeline, and the budgets of its tiers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/provenance.h"

namespace quelmar::core {

struct TierBudgets {
  uint32_t tier1 = 0;
  uint32_t tier2 = 0;
  uint32_t tier3 = 0;
  bool operator==(const TierBudgets&) const = default;
};

struct Batch {
  CandidateSet candidates;
  std::string query;
  std::string table;
  std::string sparse_backend = "bm25";
  std::optional<std::vector<float>> query_vector;
  // The query vector was derived from the query text (hashed tokens), not given by the caller: it may
  // add documents after the text matches but never outranks them.
  bool implicit_vector = false;
  std::optional<std::pair<std::string, float>> decay;  // (field, half-life in days)
  std::optional<ProvenanceCollector> provenance;
  std::map<std::string, float> boosts;
  std::optional<std::map<std::string, float>> sparse_query;
  bool custom_bm25 = false;
  float k1 = 0;
  float b = 0;
  uint32_t depth = 0;
  uint32_t rrf_k = 60;
  bool expand = false;  // query expansion ("hyde")
  bool crag = false;
  bool graph_expand = false;
  bool sparse = true;
  bool dense = true;
  bool diskann = false;
  bool ivf = false;
  bool distributed = false;
};

}  // namespace quelmar::core
