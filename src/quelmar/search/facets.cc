/*
 * Counts, for each requested facet name, how often each metadata value occurs among a list of
 * retrieved ids, and turns those counts into the provenance form. Each facet is counted on its own
 * pass over `ids`, then sorted and cut to `top_n`.
 */
#include "quelmar/search/facets.h"

#include <algorithm>
#include <unordered_map>

namespace quelmar::search {
namespace {

// Exactly two characters, matched case-insensitively, so "ID" and "Id" also count ids instead of
// reading metadata.
bool is_id_name(const std::string& name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 'd' || name[1] == 'D');
}

}  // namespace

std::vector<FacetResult> count_facets_for_ids(const std::vector<std::string>& facets, const core::DocMetadataById& docs,
                                              const std::vector<core::DocId>& ids, uint64_t top_n) {
  std::vector<FacetResult> out;
  out.reserve(facets.size());
  for (const std::string& name : facets) {
    std::unordered_map<std::string, uint64_t> counts;
    const bool by_id = is_id_name(name);
    for (core::DocId id : ids) {
      // Each id counts under its decimal text, and an id listed twice counts twice.
      if (by_id) {
        ++counts[std::to_string(id)];
        continue;
      }
      auto doc = docs.find(id);
      if (doc == docs.end()) {
        ++counts["_null"];
        continue;
      }
      auto v = doc->second.find(name);
      ++counts[v == doc->second.end() ? std::string("_null") : v->second];
    }
    FacetResult r{name, {}};
    r.values.reserve(counts.size());
    for (auto& [value, count] : counts) r.values.push_back({value, count});
    // Ties break by ascending byte order of the value, so the cut at top_n is deterministic:
    // counts {b:2, a:2, c:5} sort as c, a, b, and top_n 2 keeps c and a.
    std::sort(r.values.begin(), r.values.end(), [](const FacetValue& a, const FacetValue& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.value < b.value;
    });
    if (top_n != 0 && r.values.size() > top_n) r.values.resize(static_cast<size_t>(top_n));
    out.push_back(std::move(r));
  }
  return out;
}

core::FacetCounts facet_counts(const std::vector<FacetResult>& results) {
  core::FacetCounts out;
  for (const auto& r : results) {
    std::vector<std::pair<std::string, uint64_t>> values;
    for (const auto& v : r.values) values.emplace_back(v.value, v.count);
    out.emplace_back(r.column, std::move(values));
  }
  return out;
}

}  // namespace quelmar::search
