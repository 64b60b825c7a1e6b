/*
 * Builds a fixed, repeatable dense vector from a query's tokens by hashing each token into a
 * bucket, so a query given without an embedding can still be scored against vectors.
 */
#include "quelmar/index/query_embed.h"

#include <cmath>

#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/siphash.h"

namespace quelmar::index::query_embed {

std::vector<float> lexical_proxy_vector(std::string_view text, size_t dim, sparse::TokenizerKind kind) {
  std::vector<float> v(dim, 0.0f);
  if (dim == 0) return v;
  size_t tokens = 0;
  // The first pass only counts tokens so each one can weigh 1/sqrt(T). For example, 4 tokens in 4
  // distinct buckets give 0.5 each, which is already unit length.
  sparse::for_each_token(kind, text, [&](std::string_view) { ++tokens; });
  if (tokens == 0) return v;
  const float w = 1.0f / std::sqrt(static_cast<float>(tokens));
  sparse::for_each_token(kind, text, [&](std::string_view t) {
    util::SipHasher13 h;
    h.write(t);
    h.write_u8(0xff);
    v[h.finish() % dim] += w;
  });
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 1e-8f)
    for (float& x : v) x /= norm;
  return v;
}

}  // namespace quelmar::index::query_embed
