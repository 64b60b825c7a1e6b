/*
 * Reshapes ranked candidate lists for the search pipeline: reciprocal-rank fusion of two lists, a
 * cut at the median score, metadata boosts and time decay with a per-candidate score breakdown,
 * and budget tuning from query length and strategy. Each function works on its own arguments and
 * shares no state with the others.
 */
#include "quelmar/search/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quelmar/core/typed_values.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/unicode.h"

namespace quelmar::search {

core::CandidateSet rrf_merge(const core::CandidateSet& a, const core::CandidateSet& b, uint32_t k) {
  core::CandidateSet out = core::CandidateSet::with_capacity(a.size() + b.size());
  // Position of each id in `out`: the same result as a linear search, without the quadratic cost.
  std::unordered_map<core::DocId, size_t> pos;
  pos.reserve(a.size() + b.size());
  auto add = [&](const core::CandidateSet& list) {
    for (size_t r = 0; r < list.ids.size(); ++r) {
      // Rank r (from 0) contributes 1/(k+r+1), so with k = 60 the top item adds 1/61. An id found
      // again, in either list, adds to its first entry, and `out` keeps first-appearance order
      // without sorting.
      const float c = 1.0f / (static_cast<float>(k) + static_cast<float>(r) + 1.0f);
      auto [it, inserted] = pos.emplace(list.ids[r], out.size());
      if (inserted) {
        out.push(list.ids[r], c);
      } else {
        out.scores[it->second] += c;
      }
    }
  };
  add(a);
  add(b);
  return out;
}

std::vector<core::DocId> apply_crag(core::CandidateSet& candidates) {
  std::vector<core::DocId> removed;
  const size_t n = candidates.size();
  if (n < 2) return removed;
  std::vector<float> sorted = candidates.scores;
  // Total order with NaN last, so the sort is well defined whatever the scores.
  std::sort(sorted.begin(), sorted.end(), [](float x, float y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  // For even n this takes the upper middle: scores 1, 2, 3, 4 give m = 3, which keeps 3 and 4.
  // Scores equal to m are kept, and a NaN score is never >= m, so it goes to `removed`.
  const float m = sorted[n / 2];
  core::CandidateSet kept = core::CandidateSet::with_capacity(n);
  for (size_t i = 0; i < n; ++i) {
    if (candidates.scores[i] >= m) {
      kept.push(candidates.ids[i], candidates.scores[i]);
    } else {
      removed.push_back(candidates.ids[i]);
    }
  }
  // Kept candidates stay in their original relative order.
  candidates = std::move(kept);
  return removed;
}

void apply_ranking_knobs_with_docs(core::CandidateSet& candidates, const core::DocMetadataById& docs,
                                   const std::map<std::string, float>& boosts,
                                   const std::optional<std::pair<std::string, float>>& decay, int64_t now_ms,
                                   core::ProvenanceCollector* collector) {
  // With nothing to apply, the scores and order stay as they are and no breakdown is recorded.
  if (candidates.empty() || (boosts.empty() && !decay)) return;
  std::vector<core::ScoreBreakdown> breakdown;
  breakdown.reserve(candidates.size());
  // Without metadata the scores stay unchanged, but each candidate still gets a breakdown with
  // neutral factors, and the list is still re-sorted.
  if (docs.empty()) {
    for (size_t i = 0; i < candidates.size(); ++i)
      breakdown.push_back({candidates.ids[i], candidates.scores[i], 1.0f, 1.0f, candidates.scores[i]});
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) {
      const float base = candidates.scores[i];
      float boost = 1.0f, decay_factor = 1.0f;
      auto it = docs.find(candidates.ids[i]);
      if (it != docs.end()) {
        const core::Metadata& meta = it->second;
        for (const auto& [field, factor] : boosts) {
          auto v = meta.find(field);
          // A field counts only when it is present and not blank after Unicode trimming, and
          // matching factors multiply: 1.5 and 2 give 3.
          if (v != meta.end() && !util::trim_unicode(v->second).empty()) boost *= factor;
        }
        if (decay && !meta.empty()) {
          auto v = meta.find(decay->first);
          if (v != meta.end()) {
            if (auto ts = core::parse_timestamp_millis(v->second)) {
              // Age is in days. With age 14 and half-life 7 the factor is 2^-2 = 0.25, and a
              // future timestamp, a non-positive half-life or an unparsable value leaves it at 1.
              const float age = static_cast<float>(now_ms - *ts) / 86'400'000.0f;
              const float half_life = decay->second;
              if (age > 0.0f && half_life > 0.0f) decay_factor = std::pow(2.0f, -age / half_life);
            }
          }
        }
      }
      const float final_score = base * boost * decay_factor;
      candidates.scores[i] = final_score;
      breakdown.push_back({candidates.ids[i], base, boost, decay_factor, final_score});
    }
  }
  // The list is re-sorted by the adjusted scores.
  candidates.sort_by_score(true);
  if (collector != nullptr) collector->set_score_breakdown(std::move(breakdown));
}

core::TierBudgets tune_ctx(core::TierBudgets budgets, std::string_view query, const std::optional<std::string>& strategy) {
  const uint64_t n = util::split_unicode_whitespace(query).size();
  // Word count n gives add = min(8·max(n,1), 400)/2: an empty query gives 4, three words give 12,
  // and 50 or more words give 200.
  const uint64_t add = std::min<uint64_t>(8 * std::max<uint64_t>(n, 1), 400) / 2;
  budgets.tier1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{budgets.tier1} + add, UINT32_MAX));
  if (!strategy) return budgets;
  const std::string& s = *strategy;
  if (s == "ann" || s == "hnsw" || s == "dense" || s == "vector" || s == "diskann") {
    // The result is at most 2000, so a tier1 already above 1000 is capped rather than doubled.
    budgets.tier1 = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{budgets.tier1}, 2000));
  } else if (s == "bm25" || s == "sparse") {
    // Rounds down: tier2 = 10 becomes 7.
    budgets.tier2 = static_cast<uint32_t>(3 * uint64_t{budgets.tier2} / 4);
  } else if (s == "hyde" || s == "crag") {
    budgets.tier2 = static_cast<uint32_t>(std::min<uint64_t>(3 * uint64_t{budgets.tier2} / 2, UINT32_MAX));
  } else if (s == "graph" || s == "hybrid") {
    // Capped at 500 like the dense cap above, and an unrecognized strategy only gets the tier1
    // addition.
    budgets.tier2 = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{budgets.tier2}, 500));
  }
  return budgets;
}

}  // namespace quelmar::search
