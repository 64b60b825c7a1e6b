/*
 * Walks the table's documents and scores each one holding the field at 1.0. The size check before
 * each push stops the walk at k, so k = 0 gives an empty set.
 */
#include "quelmar/index/bitmap_filter.h"

#include <string>

namespace quelmar::index::bitmap {

core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view name, uint64_t k) {
  core::CandidateSet out;
  const TableCorpus* t = corpus.table(table);
  if (!t) return out;
  const std::string field(name);
  for (const auto& [id, doc] : t->docs()) {
    if (out.size() >= k) break;
    if (doc.metadata.count(field)) out.push(id, 1.0f);
  }
  return out;
}

}  // namespace quelmar::index::bitmap
