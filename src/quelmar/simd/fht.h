// Random rotation of TurboQuant: Rademacher signs from a SplitMix64 stream, then a normalized
// Walsh-Hadamard transform.
#pragma once

#include <cstdint>
#include <span>

namespace quelmar::simd::fht {

// Component 64j + i of `out` is +1.0 when bit i of the j-th SplitMix64 output (state = seed) is set,
// else -1.0.
void rademacher_signs(uint64_t seed, std::span<float> out);

// x[i] *= sign i; in-place unnormalized Walsh-Hadamard transform; every component times 1/sqrt(n).
// The length must be a power of two.
void apply_rotation(uint64_t seed, std::span<float> values);

// The same rotation with the signs already drawn (signs.size() == values.size()), for callers that
// rotate many vectors with one seed.
void apply_signed_rotation(std::span<const float> signs, std::span<float> values);

}  // namespace quelmar::simd::fht
