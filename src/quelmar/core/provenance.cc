/*
 * Records how a query reached its results and converts that record to and from JSON. A
 * ProvenanceCollector made for a query gathers candidates, merged scores and drops into the tier
 * traces while the query runs, then finish hands the ProvenanceRecord over. to_json writes each
 * tier as candidate lists, drop records and latency, plus the final ids, facets and per-document
 * score breakdown; provenance_from_json reads the same shape back, requiring every key except the
 * three about workers and local parts.
 */
#include "quelmar/core/provenance.h"

#include <array>
#include <cmath>

#include "quelmar/util/json_read.h"

namespace quelmar::core {
namespace {

namespace jr = util::json_read;
using util::Json;

// Position i names DropStage value i: drop_stage_name indexes this array and the reader matches
// stage strings against it, so the order must follow the enum.
constexpr std::array<std::string_view, 5> kStageNames = {"metadata_filter", "tier1_budget_cut", "tier2_budget_cut",
                                                          "crag_filter", "tier3_budget_cut"};

// Each entry becomes {"id": ..., "score": ...}, with the score passed through json_f32.
Json scored_list(const std::vector<ScoredDoc>& docs) {
  Json a = Json::array();
  for (const auto& d : docs) {
    Json o = Json::object();
    o["id"] = d.id;
    o["score"] = util::json_f32(d.score);
    a.push_back(std::move(o));
  }
  return a;
}

Json tier_json(const TierTrace& t) {
  Json o = Json::object();
  o["bm25_candidates"] = scored_list(t.bm25_candidates);
  o["hnsw_candidates"] = scored_list(t.hnsw_candidates);
  o["rrf_merged"] = scored_list(t.rrf_merged);
  Json drops = Json::array();
  for (const auto& d : t.drops) {
    Json r = Json::object();
    r["id"] = d.id;
    // Stages are written by name, not by number.
    r["stage"] = drop_stage_name(d.stage);
    r["reason"] = d.reason;
    drops.push_back(std::move(r));
  }
  o["drops"] = std::move(drops);
  o["latency_us"] = t.latency_us;
  return o;
}

// A float written as null (non-finite) reads back as NaN.
util::Result<float> read_f32(const Json& j) {
  if (j.is_null()) return std::nanf("");
  // Any other non-number fails through as_number; a number is narrowed from double to float.
  QM_ASSIGN_OR_RETURN(double v, jr::as_number(j));
  return static_cast<float>(v);
}

util::Result<uint64_t> read_u64(const Json& j, std::string_view key) {
  QM_ASSIGN_OR_RETURN(const Json* v, jr::field(j, key));
  // A missing key or a value that is not an unsigned integer fails the read.
  return jr::as_unsigned(*v, UINT64_MAX, "u64");
}

util::Result<std::vector<ScoredDoc>> read_scored(const Json& j) {
  // Each element must be an object with both id and score; the first bad element fails the whole
  // list.
  QM_RETURN_IF_ERROR(jr::expect_array(j, "a sequence"));
  std::vector<ScoredDoc> out;
  for (const auto& e : j) {
    QM_RETURN_IF_ERROR(jr::expect_object(e, "struct ScoredDoc"));
    ScoredDoc d;
    QM_ASSIGN_OR_RETURN(d.id, read_u64(e, "id"));
    QM_ASSIGN_OR_RETURN(const Json* s, jr::field(e, "score"));
    QM_ASSIGN_OR_RETURN(d.score, read_f32(*s));
    out.push_back(d);
  }
  return out;
}

util::Result<TierTrace> read_tier(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct TierTrace"));
  TierTrace t;
  QM_ASSIGN_OR_RETURN(const Json* bm25, jr::field(j, "bm25_candidates"));
  QM_ASSIGN_OR_RETURN(t.bm25_candidates, read_scored(*bm25));
  QM_ASSIGN_OR_RETURN(const Json* hnsw, jr::field(j, "hnsw_candidates"));
  QM_ASSIGN_OR_RETURN(t.hnsw_candidates, read_scored(*hnsw));
  QM_ASSIGN_OR_RETURN(const Json* rrf, jr::field(j, "rrf_merged"));
  QM_ASSIGN_OR_RETURN(t.rrf_merged, read_scored(*rrf));
  QM_ASSIGN_OR_RETURN(const Json* drops, jr::field(j, "drops"));
  QM_RETURN_IF_ERROR(jr::expect_array(*drops, "a sequence"));
  for (const auto& e : *drops) {
    QM_RETURN_IF_ERROR(jr::expect_object(e, "struct DropRecord"));
    DropRecord d;
    QM_ASSIGN_OR_RETURN(d.id, read_u64(e, "id"));
    QM_ASSIGN_OR_RETURN(const Json* stage, jr::field(e, "stage"));
    // The stage must exactly match one of the five names.
    QM_ASSIGN_OR_RETURN(d.stage, jr::as_variant<DropStage>(*stage, kStageNames));
    QM_ASSIGN_OR_RETURN(const Json* reason, jr::field(e, "reason"));
    QM_ASSIGN_OR_RETURN(d.reason, jr::as_string(*reason));
    t.drops.push_back(std::move(d));
  }
  // Read last, but as required as the lists above.
  QM_ASSIGN_OR_RETURN(t.latency_us, read_u64(j, "latency_us"));
  return t;
}

}  // namespace

std::string_view drop_stage_name(DropStage s) { return kStageNames[static_cast<size_t>(s)]; }

Json to_json(const ProvenanceRecord& r) {
  Json o = Json::object();
  o["query"] = r.query;
  // A missing strategy is written as null and read back as absent.
  o["strategy"] = r.strategy ? Json(*r.strategy) : Json(nullptr);
  o["tier1"] = tier_json(r.tier1);
  o["tier2"] = tier_json(r.tier2);
  o["tier3"] = tier_json(r.tier3);
  o["final_ids"] = r.final_ids;
  // Non-finite latency is written as null and read back as NaN, so NaN and infinities alike return
  // as NaN.
  o["total_latency_ms"] = std::isfinite(r.total_latency_ms) ? Json(r.total_latency_ms) : Json(nullptr);
  Json facets = Json::array();
  for (const auto& [field, values] : r.facets) {
    Json vals = Json::array();
    // Facets keep their order as nested arrays [field, [[value, count], ...]], e.g. ["color",
    // [["red", 3]]].
    for (const auto& [value, count] : values) vals.push_back(Json::array({value, count}));
    facets.push_back(Json::array({field, std::move(vals)}));
  }
  o["facets"] = std::move(facets);
  Json breakdown = Json::array();
  for (const auto& b : r.score_breakdown) {
    Json e = Json::object();
    e["id"] = b.id;
    e["base"] = util::json_f32(b.base);
    e["boost"] = util::json_f32(b.boost);
    e["decay"] = util::json_f32(b.decay);
    e["final_score"] = util::json_f32(b.final_score);
    breakdown.push_back(std::move(e));
  }
  o["score_breakdown"] = std::move(breakdown);
  // These three keys are written only when set or non-empty; the reader treats a missing key as
  // empty or absent, so empty lists still round-trip.
  if (!r.failed_workers.empty()) o["failed_workers"] = r.failed_workers;
  if (r.cluster_workers) o["cluster_workers"] = *r.cluster_workers;
  if (!r.local_parts.empty()) o["local_parts"] = r.local_parts;
  return o;
}

util::Result<ProvenanceRecord> provenance_from_json(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct ProvenanceRecord"));
  ProvenanceRecord r;
  QM_ASSIGN_OR_RETURN(const Json* query, jr::field(j, "query"));
  QM_ASSIGN_OR_RETURN(r.query, jr::as_string(*query));
  QM_ASSIGN_OR_RETURN(const Json* strategy, jr::field(j, "strategy"));
  if (!strategy->is_null()) {
    QM_ASSIGN_OR_RETURN(std::string s, jr::as_string(*strategy));
    r.strategy = std::move(s);
  }
  QM_ASSIGN_OR_RETURN(const Json* t1, jr::field(j, "tier1"));
  QM_ASSIGN_OR_RETURN(r.tier1, read_tier(*t1));
  QM_ASSIGN_OR_RETURN(const Json* t2, jr::field(j, "tier2"));
  QM_ASSIGN_OR_RETURN(r.tier2, read_tier(*t2));
  QM_ASSIGN_OR_RETURN(const Json* t3, jr::field(j, "tier3"));
  QM_ASSIGN_OR_RETURN(r.tier3, read_tier(*t3));
  QM_ASSIGN_OR_RETURN(const Json* final_ids, jr::field(j, "final_ids"));
  QM_RETURN_IF_ERROR(jr::expect_array(*final_ids, "a sequence"));
  for (const auto& e : *final_ids) {
    QM_ASSIGN_OR_RETURN(uint64_t id, jr::as_unsigned(e, UINT64_MAX, "u64"));
    r.final_ids.push_back(id);
  }
  QM_ASSIGN_OR_RETURN(const Json* latency, jr::field(j, "total_latency_ms"));
  if (latency->is_null()) {
    r.total_latency_ms = std::nan("");
  } else {
    QM_ASSIGN_OR_RETURN(r.total_latency_ms, jr::as_number(*latency));
  }
  QM_ASSIGN_OR_RETURN(const Json* facets, jr::field(j, "facets"));
  QM_RETURN_IF_ERROR(jr::expect_array(*facets, "a sequence"));
  for (const auto& f : *facets) {
    // Each facet must be a two-element array whose second element is itself an array.
    if (!f.is_array() || f.size() != 2 || !f[1].is_array()) return jr::invalid_type(f, "a tuple of size 2");
    QM_ASSIGN_OR_RETURN(std::string field, jr::as_string(f[0]));
    std::vector<std::pair<std::string, uint64_t>> values;
    for (const auto& v : f[1]) {
      if (!v.is_array() || v.size() != 2) return jr::invalid_type(v, "a tuple of size 2");
      QM_ASSIGN_OR_RETURN(std::string value, jr::as_string(v[0]));
      QM_ASSIGN_OR_RETURN(uint64_t count, jr::as_unsigned(v[1], UINT64_MAX, "u64"));
      values.emplace_back(std::move(value), count);
    }
    r.facets.emplace_back(std::move(field), std::move(values));
  }
  QM_ASSIGN_OR_RETURN(const Json* breakdown, jr::field(j, "score_breakdown"));
  QM_RETURN_IF_ERROR(jr::expect_array(*breakdown, "a sequence"));
  for (const auto& e : *breakdown) {
    QM_RETURN_IF_ERROR(jr::expect_object(e, "struct ScoreBreakdown"));
    ScoreBreakdown b;
    QM_ASSIGN_OR_RETURN(b.id, read_u64(e, "id"));
    // The four floats are read through parallel pointer and key tables; each may be null and then
    // reads as NaN.
    float* targets[] = {&b.base, &b.boost, &b.decay, &b.final_score};
    const char* keys[] = {"base", "boost", "decay", "final_score"};
    for (int i = 0; i < 4; ++i) {
      QM_ASSIGN_OR_RETURN(const Json* v, jr::field(e, keys[i]));
      QM_ASSIGN_OR_RETURN(*targets[i], read_f32(*v));
    }
    r.score_breakdown.push_back(b);
  }
  // Both optional string lists share one loop: a present key must hold an array of strings, while
  // an absent one leaves the list empty.
  for (auto [key, names] : {std::pair{"failed_workers", &r.failed_workers}, std::pair{"local_parts", &r.local_parts}}) {
    if (!j.contains(key)) continue;
    const Json& list = j[key];
    QM_RETURN_IF_ERROR(jr::expect_array(list, "a sequence"));
    for (const auto& w : list) {
      QM_ASSIGN_OR_RETURN(std::string name, jr::as_string(w));
      names->push_back(std::move(name));
    }
  }
  if (j.contains("cluster_workers")) {
    // Bounded to the u32 range before the narrowing cast.
    QM_ASSIGN_OR_RETURN(uint64_t n, jr::as_unsigned(j["cluster_workers"], UINT32_MAX, "u32"));
    r.cluster_workers = static_cast<uint32_t>(n);
  }
  return r;
}

// Marks the collector enabled; each record and set call below stores nothing unless enabled_ is
// true.
ProvenanceCollector::ProvenanceCollector(std::string query, std::optional<std::string> strategy) : enabled_(true) {
  record_.query = std::move(query);
  record_.strategy = std::move(strategy);
}

// BM25 and HNSW candidates both go to the tier-1 trace, in call order.
void ProvenanceCollector::record_bm25(DocId id, float score) {
  if (enabled_) record_.tier1.bm25_candidates.push_back({id, score});
}
void ProvenanceCollector::record_hnsw(DocId id, float score) {
  if (enabled_) record_.tier1.hnsw_candidates.push_back({id, score});
}
// Tier-1 drops always carry the Tier1BudgetCut stage.
void ProvenanceCollector::record_tier1_drop(DocId id, std::string reason) {
  if (enabled_) record_.tier1.drops.push_back({id, DropStage::Tier1BudgetCut, std::move(reason)});
}
void ProvenanceCollector::record_rrf(DocId id, float score) {
  if (enabled_) record_.tier2.rrf_merged.push_back({id, score});
}
// Goes to the tier-2 trace whatever stage is passed.
void ProvenanceCollector::record_drop(DocId id, DropStage stage, std::string reason) {
  if (enabled_) record_.tier2.drops.push_back({id, stage, std::move(reason)});
}
// Replaces any earlier breakdown rather than appending; set_final and set_facets replace in the
// same way.
void ProvenanceCollector::set_score_breakdown(std::vector<ScoreBreakdown> list) {
  if (enabled_) record_.score_breakdown = std::move(list);
}
void ProvenanceCollector::set_final(const std::vector<DocId>& ids) {
  if (enabled_) record_.final_ids = ids;
}
void ProvenanceCollector::set_facets(FacetCounts facets) {
  if (enabled_) record_.facets = std::move(facets);
}
// Absent for a collector that is not enabled; otherwise the record is moved out, leaving the
// collector's own copy moved-from.
std::optional<ProvenanceRecord> ProvenanceCollector::finish() {
  if (!enabled_) return std::nullopt;
  return std::move(record_);
}

}  // namespace quelmar::core
