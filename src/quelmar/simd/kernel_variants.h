// Every implementation of each kernel that the running CPU can execute, for the dispatcher and for tests
// that hold each variant to the portable reference bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelmar/simd/kernels.h"

namespace quelmar::simd {

using DotFn = decltype(KernelTable::dot_f32);
using DecompressFn = decltype(KernelTable::decompress_block);
using PopcntFn = decltype(KernelTable::popcnt_u64);
using PopcntSliceFn = decltype(KernelTable::popcnt_slice_u64);
using TqAdc4Fn = decltype(KernelTable::tq_adc_mse_4bit);
using DotBatchFn = decltype(KernelTable::dot_f32_batch);
using TqAdc4BatchFn = decltype(KernelTable::tq_adc_mse_4bit_batch);
using SignedSumBatchFn = decltype(KernelTable::signed_sum_batch);
using DotTileFn = decltype(KernelTable::dot_f32_tile16);
using DotBlocksFn = decltype(KernelTable::dot_f32_blocks16);

template <typename Fn>
struct Variant {
  const char* name;
  Fn fn;
};

// The portable reference implementations (the sequential definitions).
namespace portable {
float dot_f32(const float* a, const float* b, size_t n);
void decompress_block(const uint8_t* codes, float* out, size_t n, float min, float scale);
uint32_t popcnt_u64(uint64_t word);
uint64_t popcnt_slice_u64(const uint64_t* words, size_t n);
float tq_adc_mse_4bit(const float* q, const uint8_t* codes, size_t n, const float* levels);

// The 4-bit sum continued from component i (even) with running sum acc: each aligned pair of products is
// summed, then added; an odd last product is added alone.
inline float tq_adc_4bit_continue(float acc, const float* q, const uint8_t* codes, size_t i, size_t n,
                                  const float* levels) {
  for (; i + 2 <= n; i += 2) {
    const uint8_t b = codes[i / 2];
    const float pair = q[i] * levels[b & 15] + q[i + 1] * levels[b >> 4];
    acc = acc + pair;
  }
  if (i < n) acc = acc + q[i] * levels[codes[i / 2] & 15];
  return acc;
}
void dot_f32_batch(const float* query, size_t dim, const float* const* vectors, size_t count, float* out);
void tq_adc_mse_4bit_batch(const float* q, size_t n, const uint8_t* const* codes, size_t count, const float* levels,
                           float* out);
void signed_sum_batch(const float* q, size_t n, const uint8_t* const* signs, size_t count, float* out);
void dot_f32_tile16(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out);
void dot_f32_blocks16(const float* query, size_t dim, const float* packed, size_t blocks, float* out);

// The signed sum of one vector continued from component i with running sum acc.
inline float signed_sum_continue(float acc, const float* q, const uint8_t* signs, size_t i, size_t n) {
  for (; i < n; ++i) acc = acc + ((signs[i / 8] >> (i % 8)) & 1 ? q[i] : -q[i]);
  return acc;
}
}  // namespace portable

// Variants usable on this CPU, portable first, fastest last.
std::vector<Variant<DotBatchFn>> dot_batch_variants();
std::vector<Variant<DecompressFn>> decompress_variants();
std::vector<Variant<PopcntFn>> popcnt_variants();
std::vector<Variant<PopcntSliceFn>> popcnt_slice_variants();
std::vector<Variant<TqAdc4Fn>> tq_adc_4bit_variants();
std::vector<Variant<TqAdc4BatchFn>> tq_adc_4bit_batch_variants();
std::vector<Variant<SignedSumBatchFn>> signed_sum_batch_variants();
std::vector<Variant<DotTileFn>> dot_tile_variants();
std::vector<Variant<DotBlocksFn>> dot_blocks_variants();

}  // namespace quelmar::simd
