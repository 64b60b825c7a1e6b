/*
 * Finds the first "field:value" word in a query and returns the table's documents whose metadata
 * hold exactly that pair. filter parses the query, looks up the table, and hands the lookup to
 * TableCorpus::metadata_filter with the 64-bit budget clamped to size_t.
 */
#include "quelmar/index/metadata_filter.h"

#include <algorithm>

#include "quelmar/util/unicode.h"

namespace quelmar::index::metadata {

std::optional<FieldCondition> parse_field_filter(std::string_view text) {
  for (std::string_view word : util::split_unicode_whitespace(text)) {
    const size_t colon = word.find(':');
    // Words such as ":x", "x:" or "plain" are skipped, and "a:b:c" gives ("a", "b:c").
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size()) continue;
    return FieldCondition{word.substr(0, colon), word.substr(colon + 1)};
  }
  return std::nullopt;
}

core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view query, uint64_t k) {
  const auto condition = parse_field_filter(query);
  if (!condition) return {};
  const TableCorpus* t = corpus.table(table);
  if (!t) return {};
  return t->metadata_filter(condition->first, condition->second, static_cast<size_t>(std::min<uint64_t>(k, SIZE_MAX)));
}

}  // namespace quelmar::index::metadata
