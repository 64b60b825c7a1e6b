// x86 variants of the kernels, compiled for their instruction sets through function target attributes
// and chosen at run time; on other machines the queries say "unsupported".
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelmar::simd::x86 {

#if defined(__x86_64__)

// On x86-64 the queries and kernels are plain declarations; on other targets the same names become
// inline stubs and null function pointers, so callers test a query before taking a kernel.
bool has_avx2();
bool has_avx512();             // F, VL, DQ and BW
bool has_popcnt();
bool has_avx512_vpopcntdq();
const char* isa_name();

void dot_f32_batch_avx2(const float* query, size_t dim, const float* const* vectors, size_t count, float* out);
void dot_f32_batch_avx512(const float* query, size_t dim, const float* const* vectors, size_t count, float* out);
void decompress_block_avx2(const uint8_t* codes, float* out, size_t n, float min, float scale);
uint32_t popcnt_u64_hw(uint64_t word);
// Counts set bits over n 64-bit words, returning the total as a 64-bit value.
uint64_t popcnt_slice_u64_hw(const uint64_t* words, size_t n);
uint64_t popcnt_slice_u64_avx512(const uint64_t* words, size_t n);
// The levels pointer is indexed by a code value, so it must cover every value a code can take.
float tq_adc_mse_4bit_avx512(const float* q, const uint8_t* codes, size_t n, const float* levels);
void tq_adc_mse_4bit_batch_avx512(const float* q, size_t n, const uint8_t* const* codes, size_t count,
                                  const float* levels, float* out);
void signed_sum_batch_avx512(const float* q, size_t n, const uint8_t* const* signs, size_t count, float* out);
void dot_f32_tile16_avx2(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out);
void dot_f32_tile16_avx512(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out);
void dot_f32_blocks16_avx2(const float* query, size_t dim, const float* packed, size_t blocks, float* out);
void dot_f32_blocks16_avx512(const float* query, size_t dim, const float* packed, size_t blocks, float* out);

#else

// Each query answers false here, so a caller that checks the matching query first never reaches
// the null pointers below.
inline bool has_avx2() { return false; }
inline bool has_avx512() { return false; }
inline bool has_popcnt() { return false; }
inline bool has_avx512_vpopcntdq() { return false; }
// "portable" is returned in place of an instruction-set name.
inline const char* isa_name() { return "portable"; }

// Null constexpr pointers keep every kernel name valid on every target, and inline gives one
// definition across translation units. Calling one is undefined behavior, so each use must sit
// behind its has_ query.
inline constexpr void (*dot_f32_batch_avx2)(const float*, size_t, const float* const*, size_t, float*) = nullptr;
inline constexpr void (*dot_f32_batch_avx512)(const float*, size_t, const float* const*, size_t, float*) = nullptr;
inline constexpr void (*decompress_block_avx2)(const uint8_t*, float*, size_t, float, float) = nullptr;
// The pointer types repeat the x86-64 signatures, so code that takes a kernel's address compiles
// on every target.
inline constexpr uint32_t (*popcnt_u64_hw)(uint64_t) = nullptr;
inline constexpr uint64_t (*popcnt_slice_u64_hw)(const uint64_t*, size_t) = nullptr;
inline constexpr uint64_t (*popcnt_slice_u64_avx512)(const uint64_t*, size_t) = nullptr;
inline constexpr float (*tq_adc_mse_4bit_avx512)(const float*, const uint8_t*, size_t, const float*) = nullptr;
inline constexpr void (*tq_adc_mse_4bit_batch_avx512)(const float*, size_t, const uint8_t* const*, size_t,
                                                      const float*, float*) = nullptr;
inline constexpr void (*signed_sum_batch_avx512)(const float*, size_t, const uint8_t* const*, size_t, float*) = nullptr;
inline constexpr void (*dot_f32_tile16_avx2)(const float* const*, size_t, size_t, const float*, float*) = nullptr;
inline constexpr void (*dot_f32_tile16_avx512)(const float* const*, size_t, size_t, const float*, float*) = nullptr;
inline constexpr void (*dot_f32_blocks16_avx2)(const float*, size_t, const float*, size_t, float*) = nullptr;
inline constexpr void (*dot_f32_blocks16_avx512)(const float*, size_t, const float*, size_t, float*) = nullptr;

#endif

}  // namespace quelmar::simd::x86
