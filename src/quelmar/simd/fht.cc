/*
 * Draws pseudo-random ±1 signs from a seed and applies the sign flip followed by an in-place,
 * normalized Walsh-Hadamard transform. apply_rotation draws fresh signs and then delegates to
 * apply_signed_rotation, which callers can use directly to reuse one set of signs.
 */
#include "quelmar/simd/fht.h"

#include <cmath>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::simd::fht {

void rademacher_signs(uint64_t seed, std::span<float> out) {
  uint64_t state = seed;
  // Each 64-bit output gives the signs of up to 64 components. For 100 components, two outputs are
  // drawn and only bits 0..35 of the second are used.
  for (size_t base = 0; base < out.size(); base += 64) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const size_t end = out.size() - base < 64 ? out.size() - base : 64;
    for (size_t i = 0; i < end; ++i) out[base + i] = (z >> i) & 1 ? 1.0f : -1.0f;
  }
}

void apply_rotation(uint64_t seed, std::span<float> x) {
  std::vector<float> signs(x.size());
  rademacher_signs(seed, signs);
  apply_signed_rotation(signs, x);
}

void apply_signed_rotation(std::span<const float> signs, std::span<float> x) {
  const size_t n = x.size();
  // Butterfly pairing needs a power-of-two length; an empty span fails the check too.
  QM_CHECK(n > 0 && (n & (n - 1)) == 0 && signs.size() == n);
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * signs[i];
  // log2(n) passes; pass h combines elements h apart within groups of 2h.
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t s = 0; s < n; s += 2 * h) {
      for (size_t j = s; j < s + h; ++j) {
        const float a = x[j], b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  // The unnormalized transform scales norms by sqrt(n); this factor undoes that, so n = 4 gives
  // 0.5.
  const float factor = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * factor;
}

}  // namespace quelmar::simd::fht
