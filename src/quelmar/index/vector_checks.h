// Checks of caller-given vectors against a table's vector length, before anything is stored or searched:
// a vector of another length could never be scored, and a NaN or infinity would rank arbitrarily.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/util/status.h"

namespace quelmar::index {

// Every embedding of the batch has the table's length (or, for a table without one yet, the length of the
// batch's first embedding) and only finite values; the error names the document's 0-based position.
util::Status check_embeddings(std::optional<uint64_t> table_dim, const std::vector<core::IngestDoc>& docs);

// A query vector has the table's length (when it has one) and only finite values.
util::Status check_query_vector(std::optional<uint64_t> table_dim, std::span<const float> vector);

}  // namespace quelmar::index
