// Exact tier-3 re-scoring of the surviving candidates with the query vector.
#pragma once

#include <string_view>

#include "quelmar/core/batch.h"
#include "quelmar/index/corpus_store.h"

namespace quelmar::search {

// Scores each candidate by dot(query vector, embedding) from memory, or else from the table's
// scalar-quantized vector sidecars (when the table has any); then sorts by score (ties by id) and cuts to
// the tier-3 budget. Without a query vector or candidates nothing happens.
void tier3_rescore(std::string_view db, core::Batch& batch, const core::TierBudgets& budgets,
                   const index::CorpusStore& corpus, bool has_quant_sidecars);

}  // namespace quelmar::search
