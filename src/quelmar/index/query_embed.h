// A dense stand-in for a query that came without a vector: its tokens hashed into buckets.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "quelmar/sparse/tokenizer.h"

namespace quelmar::index::query_embed {

// `dim` floats: every token (repetitions counted, T in all) adds 1/sqrt(T) to bucket
// siphash13(token bytes + 0xFF) mod dim, then the vector is scaled to unit length. No tokens: `dim`
// zeros. The same text always gives the same vector. Tokens are those of the table's tokenizer.
std::vector<float> lexical_proxy_vector(std::string_view text, size_t dim,
                                        sparse::TokenizerKind kind = sparse::TokenizerKind::kAscii);

}  // namespace quelmar::index::query_embed
