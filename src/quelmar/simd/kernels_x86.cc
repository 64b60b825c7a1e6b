#include "quelmar/simd/kernels_x86.h"

#include "quelmar/simd/kernel_variants.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 cast intrinsics leave their upper halves deliberately undefined and warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>
#include <utility>

// Lane-parallel dot products: a block of 8 (AVX2) or 16 (AVX-512) vectors is scored at once, one vector
// per lane. Eight consecutive components of every vector in the block are loaded and transposed, so that
// column k holds component i + k of every vector; each lane then multiplies and adds its column values in
// index order, exactly like the sequential loop. Multiplication and addition are separate instructions
// (no FMA: the whole build uses -ffp-contract=off), so every lane's result equals the scalar loop's bits.

#define QM_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define QM_AVX512 __attribute__((target("avx512f,avx2"), always_inline)) inline

namespace quelmar::simd::x86 {
namespace {

// Loading 8 lanes from kLaneMask + 8 - t selects the first t lanes.
alignas(32) const int32_t kLaneMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

QM_AVX2 __m256i first_lanes(size_t t) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 8 - t));
}

// r[j] holds 8 components of vector j; afterwards r[k] holds component k of vectors 0..7.
QM_AVX2 void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Scores 8 * G vectors; G independent accumulator chains hide the latency of the additions.
template <size_t G>
QM_AVX2 void block_avx2(const float* q, size_t dim, const float* const* p, float* out) {
  __m256 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
#pragma GCC unroll 2
    for (size_t g = 0; g < G; ++g) {
      __m256 r[8];
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(p[8 * g + j] + i);
      transpose8(r);
#pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(r[k], _mm256_broadcast_ss(q + i + k)));
    }
  }
  if (i < dim) {
    const size_t t = dim - i;
    const __m256i mask = first_lanes(t);
    for (size_t g = 0; g < G; ++g) {
      __m256 r[8];
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) r[j] = _mm256_maskload_ps(p[8 * g + j] + i, mask);
      transpose8(r);
      for (size_t k = 0; k < t; ++k) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(r[k], _mm256_broadcast_ss(q + i + k)));
    }
  }
  for (size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// Scores the last `rem` (< width) vectors: the block is padded with copies of the last pointer and only
// the first `rem` results are kept.
template <size_t Width, typename Block>
inline void padded_block(const float* q, size_t dim, const float* const* p, size_t rem, float* out, Block block) {
  const float* ptrs[Width];
  float tmp[Width];
  for (size_t v = 0; v < Width; ++v) ptrs[v] = p[v < rem ? v : rem - 1];
  block(q, dim, ptrs, tmp);
  std::memcpy(out, tmp, rem * sizeof(float));
}

QM_AVX512 __m512 combine(__m256 lo, __m256 hi) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

// z[j] holds 8 components of vector j (low half) and of vector j + 8 (high half); afterwards c[k] holds
// component k of vectors 0..15.
QM_AVX512 void transpose16x8(const __m512 z[8], __m512 c[8]) {
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  const __m512 t0 = _mm512_unpacklo_ps(z[0], z[1]), t1 = _mm512_unpackhi_ps(z[0], z[1]);
  const __m512 t2 = _mm512_unpacklo_ps(z[2], z[3]), t3 = _mm512_unpackhi_ps(z[2], z[3]);
  const __m512 t4 = _mm512_unpacklo_ps(z[4], z[5]), t5 = _mm512_unpackhi_ps(z[4], z[5]);
  const __m512 t6 = _mm512_unpacklo_ps(z[6], z[7]), t7 = _mm512_unpackhi_ps(z[6], z[7]);
  const __m512 s0 = _mm512_shuffle_ps(t0, t2, 0x44), s1 = _mm512_shuffle_ps(t0, t2, 0xEE);
  const __m512 s2 = _mm512_shuffle_ps(t1, t3, 0x44), s3 = _mm512_shuffle_ps(t1, t3, 0xEE);
  const __m512 s4 = _mm512_shuffle_ps(t4, t6, 0x44), s5 = _mm512_shuffle_ps(t4, t6, 0xEE);
  const __m512 s6 = _mm512_shuffle_ps(t5, t7, 0x44), s7 = _mm512_shuffle_ps(t5, t7, 0xEE);
  c[0] = _mm512_permutex2var_ps(s0, lo, s4);
  c[1] = _mm512_permutex2var_ps(s1, lo, s5);
  c[2] = _mm512_permutex2var_ps(s2, lo, s6);
  c[3] = _mm512_permutex2var_ps(s3, lo, s7);
  c[4] = _mm512_permutex2var_ps(s0, hi, s4);
  c[5] = _mm512_permutex2var_ps(s1, hi, s5);
  c[6] = _mm512_permutex2var_ps(s2, hi, s6);
  c[7] = _mm512_permutex2var_ps(s3, hi, s7);
}

QM_AVX512 void block16_avx512(const float* q, size_t dim, const float* const* p, float* out) {
  __m512 acc = _mm512_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m512 z[8], c[8];
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) z[j] = combine(_mm256_loadu_ps(p[j] + i), _mm256_loadu_ps(p[j + 8] + i));
    transpose16x8(z, c);
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) acc = _mm512_add_ps(acc, _mm512_mul_ps(c[k], _mm512_set1_ps(q[i + k])));
  }
  if (i < dim) {
    const size_t t = dim - i;
    const __m256i mask = first_lanes(t);
    __m512 z[8], c[8];
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j)
      z[j] = combine(_mm256_maskload_ps(p[j] + i, mask), _mm256_maskload_ps(p[j + 8] + i, mask));
    transpose16x8(z, c);
    for (size_t k = 0; k < t; ++k) acc = _mm512_add_ps(acc, _mm512_mul_ps(c[k], _mm512_set1_ps(q[i + k])));
  }
  _mm512_storeu_ps(out, acc);
}

__attribute__((target("avx2"))) void block8_avx2_fn(const float* q, size_t dim, const float* const* p, float* out) {
  block_avx2<1>(q, dim, p, out);
}

__attribute__((target("avx512f,avx2"))) void block16_avx512_fn(const float* q, size_t dim, const float* const* p,
                                                                float* out) {
  block16_avx512(q, dim, p, out);
}

}  // namespace

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
}

bool has_popcnt() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}

bool has_avx512_vpopcntdq() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq") &&
         __builtin_cpu_supports("popcnt");
}

const char* isa_name() {
  if (has_avx512()) return "avx512";
  if (has_avx2()) return "avx2";
  return "portable";
}

__attribute__((target("avx2"))) void dot_f32_batch_avx2(const float* query, size_t dim, const float* const* vectors,
                                                        size_t count, float* out) {
  size_t v = 0;
  for (; v + 16 <= count; v += 16) block_avx2<2>(query, dim, vectors + v, out + v);
  for (; v + 8 <= count; v += 8) block_avx2<1>(query, dim, vectors + v, out + v);
  if (v < count) padded_block<8>(query, dim, vectors + v, count - v, out + v, block8_avx2_fn);
}

__attribute__((target("avx512f,avx2"))) void dot_f32_batch_avx512(const float* query, size_t dim,
                                                                  const float* const* vectors, size_t count,
                                                                  float* out) {
  size_t v = 0;
  for (; v + 16 <= count; v += 16) block16_avx512(query, dim, vectors + v, out + v);
  const size_t rem = count - v;
  if (rem > 8) {
    padded_block<16>(query, dim, vectors + v, rem, out + v, block16_avx512_fn);
  } else if (rem == 8) {
    block_avx2<1>(query, dim, vectors + v, out + v);
  } else if (rem > 0) {
    padded_block<8>(query, dim, vectors + v, rem, out + v, block8_avx2_fn);
  }
}

__attribute__((target("avx2"))) void decompress_block_avx2(const uint8_t* codes, float* out, size_t n, float min,
                                                           float scale) {
  const __m256 vmin = _mm256_set1_ps(min), vscale = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    _mm256_storeu_ps(out + i, _mm256_add_ps(vmin, _mm256_mul_ps(vscale, f)));
  }
  for (; i < n; ++i) out[i] = min + scale * static_cast<float>(codes[i]);
}

__attribute__((target("popcnt"))) uint32_t popcnt_u64_hw(uint64_t word) {
  return static_cast<uint32_t>(__builtin_popcountll(word));
}

__attribute__((target("popcnt"))) uint64_t popcnt_slice_u64_hw(const uint64_t* words, size_t n) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcountll(words[i]));
  return total;
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint64_t popcnt_slice_u64_avx512(const uint64_t* words,
                                                                                         size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_loadu_si512(words + i)));
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, acc);
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += lane;
  for (; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcountll(words[i]));
  return total;
}

// Sixteen components per step: the nibble codes become 16 indices into the 16 levels held in one
// register, products and pair sums are formed in parallel, and the eight pair sums are then added to the
// running sum one by one, as in the portable kernel.
__attribute__((target("avx512f,avx2"))) float tq_adc_mse_4bit_avx512(const float* q, const uint8_t* codes, size_t n,
                                                                     const float* levels) {
  const __m512 lv = _mm512_loadu_ps(levels);
  const __m128i low_nibble = _mm_set1_epi16(0x0f);
  alignas(64) float pairs[16];
  float acc = 0.0f;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i / 2)));
    const __m128i lo = _mm_and_si128(bytes, low_nibble);
    const __m128i hi = _mm_srli_epi16(bytes, 4);
    const __m256i nibbles = _mm256_set_m128i(_mm_unpackhi_epi16(lo, hi), _mm_unpacklo_epi16(lo, hi));
    const __m512 level = _mm512_permutexvar_ps(_mm512_cvtepu16_epi32(nibbles), lv);
    const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(q + i), level);
    _mm512_store_ps(pairs, _mm512_add_ps(p, _mm512_permute_ps(p, 0xB1)));  // even lanes: p[2t] + p[2t+1]
    for (size_t t = 0; t < 16; t += 2) acc = acc + pairs[t];
  }
  return portable::tq_adc_4bit_continue(acc, q, codes, i, n, levels);
}

namespace {

// Four bytes from each of 16 places: lane v holds the little-endian u32 at ptrs[v] + offset.
QM_AVX512 __m512i gather_u32(const uint8_t* const* ptrs, size_t offset) {
  const __m512i lo = _mm512_loadu_si512(ptrs);
  const __m512i hi = _mm512_loadu_si512(ptrs + 8);
  const __m512i off = _mm512_set1_epi64(static_cast<long long>(offset));
  const __m256i a = _mm512_i64gather_epi32(_mm512_add_epi64(lo, off), nullptr, 1);
  const __m256i b = _mm512_i64gather_epi32(_mm512_add_epi64(hi, off), nullptr, 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

// Runs `block` over full groups of 16 pointers and over a last group padded with copies of its last
// pointer, keeping only the real lanes' results.
template <typename Block>
inline void by_sixteen(const uint8_t* const* ptrs, size_t count, float* out, Block block) {
  size_t v = 0;
  for (; v + 16 <= count; v += 16) block(ptrs + v, out + v);
  if (v == count) return;
  const uint8_t* padded[16];
  float tmp[16];
  for (size_t t = 0; t < 16; ++t) padded[t] = ptrs[v + (v + t < count ? t : count - v - 1)];
  block(padded, tmp);
  std::memcpy(out + v, tmp, (count - v) * sizeof(float));
}

}  // namespace

namespace {

// One stored vector per lane: eight components (four code bytes) per step, each pair of products summed and
// added to the lane's running sum, as the single-vector kernel does.
__attribute__((target("avx512f,avx2"))) void tq4_block16(const float* q, size_t n, const uint8_t* const* p,
                                                         const float* levels, float* out) {
  const __m512 lv = _mm512_loadu_ps(levels);
  const __m512i nibble = _mm512_set1_epi32(15);
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i w = gather_u32(p, i / 2);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m512 l0 = _mm512_permutexvar_ps(_mm512_and_si512(_mm512_srli_epi32(w, 8 * c), nibble), lv);
      const __m512 l1 = _mm512_permutexvar_ps(_mm512_and_si512(_mm512_srli_epi32(w, 8 * c + 4), nibble), lv);
      const __m512 pair = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(q[i + 2 * c]), l0),
                                        _mm512_mul_ps(_mm512_set1_ps(q[i + 2 * c + 1]), l1));
      acc = _mm512_add_ps(acc, pair);
    }
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (size_t t = 0; t < 16; ++t) out[t] = portable::tq_adc_4bit_continue(lanes[t], q, p[t], i, n, levels);
}

// One stored vector per lane: 32 sign bits (four bytes) per step, each selecting q[i] or -q[i] for the
// lane's running sum.
__attribute__((target("avx512f,avx2"))) void signed_block16(const float* q, size_t n, const uint8_t* const* p,
                                                            float* out) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i w = gather_u32(p, i / 8);
#pragma GCC unroll 4
    for (int b = 0; b < 32; ++b) {
      const __mmask16 set = _mm512_test_epi32_mask(w, _mm512_set1_epi32(static_cast<int>(1u << b)));
      const __m512 plus = _mm512_set1_ps(q[i + b]);
      const __m512 minus = _mm512_set1_ps(-q[i + b]);
      acc = _mm512_add_ps(acc, _mm512_mask_blend_ps(set, minus, plus));
    }
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (size_t t = 0; t < 16; ++t) out[t] = portable::signed_sum_continue(lanes[t], q, p[t], i, n);
}

}  // namespace

void tq_adc_mse_4bit_batch_avx512(const float* q, size_t n, const uint8_t* const* codes, size_t count,
                                  const float* levels, float* out) {
  by_sixteen(codes, count, out, [&](const uint8_t* const* p, float* o) { tq4_block16(q, n, p, levels, o); });
}

void signed_sum_batch_avx512(const float* q, size_t n, const uint8_t* const* signs, size_t count, float* out) {
  by_sixteen(signs, count, out, [&](const uint8_t* const* p, float* o) { signed_block16(q, n, p, o); });
}

namespace {

// Register tiles: G query rows against the 16 lanes of a packed block. Each step loads component k of
// all 16 vectors once and multiplies it by component k of every query row; each accumulator lane adds in
// index order, as the sequential loop does.
template <size_t G>
QM_AVX512 void tile16_rows_avx512(const float* const* q, size_t dim, const float* packed, float* out) {
  __m512 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm512_set1_ps(-0.0f);
  for (size_t k = 0; k < dim; ++k) {
    const __m512 c = _mm512_loadu_ps(packed + 16 * k);
#pragma GCC unroll 12
    for (size_t g = 0; g < G; ++g) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(c, _mm512_set1_ps(q[g][k])));
  }
  for (size_t g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

template <size_t G>
QM_AVX2 void tile16_rows_avx2(const float* const* q, size_t dim, const float* packed, float* out) {
  __m256 lo[G], hi[G];
  for (size_t g = 0; g < G; ++g) lo[g] = hi[g] = _mm256_set1_ps(-0.0f);
  for (size_t k = 0; k < dim; ++k) {
    const __m256 a = _mm256_loadu_ps(packed + 16 * k), b = _mm256_loadu_ps(packed + 16 * k + 8);
#pragma GCC unroll 6
    for (size_t g = 0; g < G; ++g) {
      const __m256 x = _mm256_broadcast_ss(q[g] + k);
      lo[g] = _mm256_add_ps(lo[g], _mm256_mul_ps(a, x));
      hi[g] = _mm256_add_ps(hi[g], _mm256_mul_ps(b, x));
    }
  }
  for (size_t g = 0; g < G; ++g) {
    _mm256_storeu_ps(out + 16 * g, lo[g]);
    _mm256_storeu_ps(out + 16 * g + 8, hi[g]);
  }
}

// Full groups of `Max` rows, then one smaller group for the rest.
template <size_t Max, template <size_t> class Rows>
inline void by_row_groups(const float* const* q, size_t rows, size_t dim, const float* packed, float* out) {
  size_t r = 0;
  for (; r + Max <= rows; r += Max) Rows<Max>::run(q + r, dim, packed, out + 16 * r);
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((rows - r == I + 1 ? (Rows<I + 1>::run(q + r, dim, packed, out + 16 * r), 0) : 0), ...);
  }(std::make_index_sequence<Max - 1>{});
}

template <size_t G>
struct Avx512Rows {
  __attribute__((target("avx512f,avx2"))) static void run(const float* const* q, size_t dim, const float* packed,
                                                          float* out) {
    tile16_rows_avx512<G>(q, dim, packed, out);
  }
};

template <size_t G>
struct Avx2Rows {
  __attribute__((target("avx2"))) static void run(const float* const* q, size_t dim, const float* packed,
                                                  float* out) {
    tile16_rows_avx2<G>(q, dim, packed, out);
  }
};

// One query against B consecutive packed blocks: each step broadcasts component k of the query once and
// adds its products with component k of the B * 16 vectors, B independent addition chains per step.
template <size_t B>
QM_AVX512 void blocks16_avx512(const float* q, size_t dim, const float* packed, float* out) {
  __m512 acc[B];
  for (size_t b = 0; b < B; ++b) acc[b] = _mm512_set1_ps(-0.0f);
  const size_t step = 16 * dim;
  for (size_t k = 0; k < dim; ++k) {
    const __m512 x = _mm512_set1_ps(q[k]);
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) acc[b] = _mm512_add_ps(acc[b], _mm512_mul_ps(_mm512_loadu_ps(packed + b * step + 16 * k), x));
  }
  for (size_t b = 0; b < B; ++b) _mm512_storeu_ps(out + 16 * b, acc[b]);
}

template <size_t B>
QM_AVX2 void blocks16_avx2(const float* q, size_t dim, const float* packed, float* out) {
  __m256 lo[B], hi[B];
  for (size_t b = 0; b < B; ++b) lo[b] = hi[b] = _mm256_set1_ps(-0.0f);
  const size_t step = 16 * dim;
  for (size_t k = 0; k < dim; ++k) {
    const __m256 x = _mm256_broadcast_ss(q + k);
#pragma GCC unroll 4
    for (size_t b = 0; b < B; ++b) {
      const float* c = packed + b * step + 16 * k;
      lo[b] = _mm256_add_ps(lo[b], _mm256_mul_ps(_mm256_loadu_ps(c), x));
      hi[b] = _mm256_add_ps(hi[b], _mm256_mul_ps(_mm256_loadu_ps(c + 8), x));
    }
  }
  for (size_t b = 0; b < B; ++b) {
    _mm256_storeu_ps(out + 16 * b, lo[b]);
    _mm256_storeu_ps(out + 16 * b + 8, hi[b]);
  }
}

}  // namespace

__attribute__((target("avx512f,avx2"))) void dot_f32_blocks16_avx512(const float* query, size_t dim,
                                                                     const float* packed, size_t blocks, float* out) {
  size_t b = 0;
  for (; b + 8 <= blocks; b += 8) blocks16_avx512<8>(query, dim, packed + b * 16 * dim, out + 16 * b);
  for (; b + 2 <= blocks; b += 2) blocks16_avx512<2>(query, dim, packed + b * 16 * dim, out + 16 * b);
  if (b < blocks) blocks16_avx512<1>(query, dim, packed + b * 16 * dim, out + 16 * b);
}

__attribute__((target("avx2"))) void dot_f32_blocks16_avx2(const float* query, size_t dim, const float* packed,
                                                           size_t blocks, float* out) {
  size_t b = 0;
  for (; b + 4 <= blocks; b += 4) blocks16_avx2<4>(query, dim, packed + b * 16 * dim, out + 16 * b);
  for (; b < blocks; ++b) blocks16_avx2<1>(query, dim, packed + b * 16 * dim, out + 16 * b);
}

void dot_f32_tile16_avx512(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out) {
  by_row_groups<12, Avx512Rows>(queries, rows, dim, packed, out);
}

void dot_f32_tile16_avx2(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out) {
  by_row_groups<6, Avx2Rows>(queries, rows, dim, packed, out);
}

}  // namespace quelmar::simd::x86

#endif  // __x86_64__
