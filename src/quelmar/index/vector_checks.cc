/*
 * Validates caller-given vectors before they are stored or searched. check_embeddings walks a
 * batch and fixes the expected length from the table, or else from the batch's first non-empty
 * embedding, while check_query_vector enforces the table's length only when one is known. Both
 * reject NaN and infinity through the shared first_non_finite scan.
 */
#include "quelmar/index/vector_checks.h"

#include <cmath>
#include <string>

namespace quelmar::index {
namespace {

// Position of the first value that is NaN or infinite, if any.
std::optional<size_t> first_non_finite(std::span<const float> v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return i;
  return std::nullopt;
}

}  // namespace

util::Status check_embeddings(std::optional<uint64_t> table_dim, const std::vector<core::IngestDoc>& docs) {
  // The expected length starts as the table's; for a table without one, the first non-empty
  // embedding sets it, so a batch with lengths 3, 3, 4 fails at document 2 against 3.
  std::optional<uint64_t> dim = table_dim;
  for (size_t pos = 0; pos < docs.size(); ++pos) {
    const auto& e = docs[pos].embedding;
    // Documents with no embedding, or an empty one, are skipped and never set the expected length.
    if (!e || e->empty()) continue;
    const std::string who = "document " + std::to_string(pos);
    if (!dim) dim = e->size();
    if (e->size() != *dim) {
      return util::err("embedding of " + who + " has " + std::to_string(e->size()) + " values; the table's vectors have " +
                       std::to_string(*dim));
    }
    if (const auto bad = first_non_finite(*e))
      return util::err("embedding of " + who + " holds NaN or infinity at position " + std::to_string(*bad));
  }
  return util::Status::ok();
}

util::Status check_query_vector(std::optional<uint64_t> table_dim, std::span<const float> vector) {
  // Without a table length any size is accepted and only finiteness is checked.
  if (table_dim && vector.size() != *table_dim) {
    return util::err("query vector has " + std::to_string(vector.size()) + " values; the table's vectors have " +
                     std::to_string(*table_dim));
  }
  if (const auto bad = first_non_finite(vector))
    return util::err("query vector holds NaN or infinity at position " + std::to_string(*bad));
  return util::Status::ok();
}

}  // namespace quelmar::index
