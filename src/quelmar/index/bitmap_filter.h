// Documents that carry a metadata field of a given name (a query word "#name").
#pragma once

#include <cstdint>
#include <string_view>

#include "quelmar/core/candidate_set.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::index::bitmap {

// (id, 1.0) for the documents, in id order, whose metadata has a field named exactly `name`, whatever
// its value; at most k. Empty for a missing table.
core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view name, uint64_t k);

}  // namespace quelmar::index::bitmap
