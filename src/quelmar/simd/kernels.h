// Numeric kernels of every dense search path: the 32-bit float dot product (single and lane-parallel
// batch), dequantization of 8-bit code blocks, population counts and the 4-bit TurboQuant distance.
//
// Every dot product adds its terms strictly in index order starting from -0.0, so its bits equal those of
// a plain sequential loop. A single dot product therefore cannot be split across SIMD lanes; the batch
// kernel gets its speed by scoring one query against many vectors at once, one vector per lane.
//
// The implementations live in a process-wide table filled exactly once (on first use, under a one-time
// guard) with the fastest variant the CPU supports; every variant computes the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelmar::simd {

struct KernelTable {
  // Sum of a[i] * b[i] for i < n, from -0.0, added in index order.
  float (*dot_f32)(const float* a, const float* b, size_t n);
  // out[i] = min + scale * float(codes[i]) for i < n (product rounded before the addition).
  void (*decompress_block)(const uint8_t* codes, float* out, size_t n, float min, float scale);
  uint32_t (*popcnt_u64)(uint64_t word);
  uint64_t (*popcnt_slice_u64)(const uint64_t* words, size_t n);
  // Sum over n codes (two per byte, even index in the low nibble) of q[i] * levels[code i], products taken
  // in aligned pairs: each pair sum is added to the running sum from +0.0; an odd last product alone.
  float (*tq_adc_mse_4bit)(const float* q, const uint8_t* codes, size_t n, const float* levels);
  // out[v] = dot_f32(query, vectors[v], dim) for v < count, each vector read for its first dim floats.
  void (*dot_f32_batch)(const float* query, size_t dim, const float* const* vectors, size_t count, float* out);
  // out[v] = tq_adc_mse_4bit(q, codes[v], n, levels) for v < count, one stored vector per lane.
  void (*tq_adc_mse_4bit_batch)(const float* q, size_t n, const uint8_t* const* codes, size_t count,
                                const float* levels, float* out);
  // out[v] = the sum over i < n, from +0.0 in index order, of q[i] when bit i of signs[v] is set (bit i mod 8
  // of byte i / 8) and of -q[i] otherwise.
  void (*signed_sum_batch)(const float* q, size_t n, const uint8_t* const* signs, size_t count, float* out);
  // out[r * 16 + v] = dot_f32(queries[r], vector v of the block, dim) for r < rows, v < 16, where the block
  // holds 16 vectors lane-major (component k of vector v at packed[k * 16 + v], see pack_block16): every
  // component loaded once serves all the query rows, each lane still adding in index order.
  void (*dot_f32_tile16)(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out);
  // out[b * 16 + v] = dot_f32(query, vector v of block b, dim) for b < blocks, v < 16, the blocks packed as
  // for dot_f32_tile16 and stored one after another (dim * 16 floats each): one query against many stored
  // vectors, several blocks in flight so that the lanes' addition chains overlap.
  void (*dot_f32_blocks16)(const float* query, size_t dim, const float* packed, size_t blocks, float* out);
};

// The table, filled on the first call.
const KernelTable& kernels();

// Name of the instruction set the table was filled for ("avx512", "avx2" or "portable").
const char* kernel_isa();

// Dot product over the first min(a.size(), b.size()) components; two empty inputs give -0.0.
inline float dot_f32(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  return kernels().dot_f32(a.data(), b.data(), n);
}

// Dequantizes the first min(codes.size(), out.size()) positions; the rest of `out` is left untouched.
inline void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min, float scale) {
  const size_t n = codes.size() < out.size() ? codes.size() : out.size();
  kernels().decompress_block(codes.data(), out.data(), n, min, scale);
}

inline uint32_t popcnt_u64(uint64_t word) { return kernels().popcnt_u64(word); }

inline uint64_t popcnt_slice_u64(std::span<const uint64_t> words) {
  return kernels().popcnt_slice_u64(words.data(), words.size());
}

// Scores `query` (its first `dim` components) against each of `vectors` (each at least `dim` floats):
// out[v] is bit-identical to dot_f32 of the two.
inline void dot_f32_batch(const float* query, size_t dim, std::span<const float* const> vectors, float* out) {
  kernels().dot_f32_batch(query, dim, vectors.data(), vectors.size(), out);
}

// Lanes of a tile block: 16 vectors side by side.
inline constexpr size_t kTileLanes = 16;

// Writes the first `count` (at most 16) of `vectors` lane-major into `packed` (dim * 16 floats); lanes
// past `count` are zero.
void pack_block16(const float* const* vectors, size_t count, size_t dim, float* packed);

// Scores `rows` queries against a packed block of 16 vectors: out[r * 16 + v], each bit-identical to
// dot_f32 of query r and vector v.
inline void dot_f32_tile16(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out) {
  kernels().dot_f32_tile16(queries, rows, dim, packed, out);
}

// Floats that `count` vectors of `dim` components take packed: whole blocks of 16, the last one padded.
inline size_t packed16_size(size_t count, size_t dim) { return (count + kTileLanes - 1) / kTileLanes * kTileLanes * dim; }

// Packs the first `dim` components of `count` vectors block after block into `packed`
// (packed16_size(count, dim) floats), for dot_f32_packed.
void pack_rows16(const float* const* vectors, size_t count, size_t dim, float* packed);

// out[v] = dot_f32(query, row v, dim) for the `count` rows held by pack_rows16's `packed`, bit-identical to
// the sequential loop: each component load serves 16 rows, with no transposition per query.
void dot_f32_packed(const float* query, size_t dim, const float* packed, size_t count, float* out);

// The same for `count` vectors stored as rows `stride` floats apart starting at `rows`.
void dot_f32_rows(const float* query, size_t dim, const float* rows, size_t stride, size_t count, float* out);

}  // namespace quelmar::simd
