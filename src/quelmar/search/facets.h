// Facet counts: how often each value of a requested column occurs among retrieved documents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/core/provenance.h"

namespace quelmar::search {

struct FacetValue {
  std::string value;
  uint64_t count = 0;
  bool operator==(const FacetValue&) const = default;
};

struct FacetResult {
  std::string column;
  std::vector<FacetValue> values;
  bool operator==(const FacetResult&) const = default;
};

// Per facet name, in order: counts over `ids` of the document's metadata value ("_null" when absent or the
// document is missing; the name id, in either case, counts the id itself), the top_n values (all when 0) by
// count descending, then value ascending.
std::vector<FacetResult> count_facets_for_ids(const std::vector<std::string>& facets, const core::DocMetadataById& docs,
                                              const std::vector<core::DocId>& ids, uint64_t top_n);

// The provenance form of facet results.
core::FacetCounts facet_counts(const std::vector<FacetResult>& results);

}  // namespace quelmar::search
