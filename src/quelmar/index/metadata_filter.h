// Field conditions written in a query as one word "field:value", and the documents that satisfy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quelmar/core/candidate_set.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::index::metadata {

// (field, value), both views into the parsed text.
using FieldCondition = std::pair<std::string_view, std::string_view>;

// The first word (split at Unicode white space) whose first ':' has at least one byte before and one
// after it: the part before and the part after (which may hold further colons). None: nothing.
std::optional<FieldCondition> parse_field_filter(std::string_view text);

// The documents of `table` whose metadata maps the query's field to exactly its value, score 1.0, at
// most k. Empty without a condition or a table.
core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view query, uint64_t k);

}  // namespace quelmar::index::metadata
