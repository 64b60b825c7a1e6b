// The two graph builds: the exhaustive one must keep producing exactly the bytes it always did; the
// diversified one must reach high recall, stay deterministic and grow by insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "quelmar/dense/hnsw.h"

namespace quelmar::dense {
namespace {

using hnsw::encode_index;

// A generator of our own, so the fixed data sets do not depend on the standard library's distributions.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), exactly representable.
  float uniform() { return static_cast<float>(static_cast<int32_t>(next() >> 40) - (1 << 23)) / float(1 << 23); }
};

std::vector<std::vector<float>> fixed_vectors(size_t n, size_t dim, uint64_t seed) {
  SplitMix rng{seed};
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = rng.uniform();
  return out;
}

// Points around a few centres, each normalised: neighbourhoods are tight clusters, the case where a graph
// without diversity cannot leave the cluster it starts in.
std::vector<std::vector<float>> clustered_unit_vectors(size_t n, size_t dim, size_t clusters, uint64_t seed) {
  SplitMix rng{seed};
  std::vector<std::vector<float>> centres = fixed_vectors(clusters, dim, seed ^ 0xABCDEFull);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng.next() % clusters];
    float norm = 0.0f;
    for (size_t k = 0; k < dim; ++k) {
      out[i][k] = c[k] + 0.35f * rng.uniform();
      norm += out[i][k] * out[i][k];
    }
    for (auto& x : out[i]) x /= std::sqrt(norm);
  }
  return out;
}

std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 7 * i + 1;
  return ids;
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ExactGraphBuildTest, BytesEqualTheLongStandingBuild) {
  // Hashes of the QHM1 blobs the exhaustive build produced before the diversified build existed; a change
  // here means stored graphs and every search over them would change.
  struct Case {
    size_t n, dim;
    uint64_t seed, hash;
  } cases[] = {{700, 24, 1, 1242958487742316793ull}, {90, 5, 2, 6398822742656290828ull}, {3000, 16, 3, 6637792714674980610ull}};
  for (const auto& c : cases) {
    auto index = HnswIndex::build(ids_for(c.n), fixed_vectors(c.n, c.dim, c.seed), hnsw::GraphBuild::kExact);
    ASSERT_TRUE(index.has_value());
    const auto blob = encode_index(*index);
    ASSERT_TRUE(blob.is_ok());
    EXPECT_EQ(fnv1a(*blob), c.hash) << "n " << c.n;
  }
}

}  // namespace
}  // namespace quelmar::dense
