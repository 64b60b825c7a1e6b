/*
 * Defines the portable reference kernels and fills a process-wide table once with the last-listed
 * (fastest) variant of each kernel the CPU can run. It also holds helpers built on that table:
 * row-strided batch dot products and lane-major packing of vectors into 16-lane blocks for the
 * block kernels. Every public entry goes through kernels(), so the table is filled before any use.
 * The variant lists are rebuilt on every call and start with the portable version, so back()
 * always has an entry.
 */
#include "quelmar/simd/kernels.h"

#include <mutex>

#include "quelmar/simd/kernel_variants.h"
#include "quelmar/simd/kernels_x86.h"

namespace quelmar::simd {

namespace portable {

float dot_f32(const float* a, const float* b, size_t n) {
  // Products are formed 16 and then 4 at a time; the additions stay strictly in index order.
  float acc = -0.0f;
  size_t i = 0;
  // Only the products are grouped; every addition still happens in index order, so the chunking
  // does not change a bit of the result.
  for (; i + 16 <= n; i += 16) {
    float p[16];
    for (size_t k = 0; k < 16; ++k) p[k] = a[i + k] * b[i + k];
    for (size_t k = 0; k < 16; ++k) acc = acc + p[k];
  }
  for (; i + 4 <= n; i += 4) {
    float p[4];
    for (size_t k = 0; k < 4; ++k) p[k] = a[i + k] * b[i + k];
    for (size_t k = 0; k < 4; ++k) acc = acc + p[k];
  }
  // Tail of fewer than 4: n = 23 runs one 16-chunk, one 4-chunk, then 3 single terms.
  for (; i < n; ++i) acc = acc + a[i] * b[i];
  return acc;
}

void decompress_block(const uint8_t* codes, float* out, size_t n, float min, float scale) {
  size_t i = 0;
  // Each output depends only on its own code, so splitting the loop does not change any value.
  for (; i + 16 <= n; i += 16)
    for (size_t k = 0; k < 16; ++k) out[i + k] = min + scale * static_cast<float>(codes[i + k]);
  for (; i + 4 <= n; i += 4)
    for (size_t k = 0; k < 4; ++k) out[i + k] = min + scale * static_cast<float>(codes[i + k]);
  for (; i < n; ++i) out[i] = min + scale * static_cast<float>(codes[i]);
}

uint32_t popcnt_u64(uint64_t w) {
  // Counts bits in ever wider fields: pairs, then nibbles, then bytes.
  w = w - ((w >> 1) & 0x5555555555555555ull);
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
  // The multiply adds the eight byte counts into the top byte, which the shift by 56 extracts.
  return static_cast<uint32_t>((w * 0x0101010101010101ull) >> 56);
}

uint64_t popcnt_slice_u64(const uint64_t* words, size_t n) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += popcnt_u64(words[i]);
  return total;
}

float tq_adc_mse_4bit(const float* q, const uint8_t* codes, size_t n, const float* levels) {
  // Starts from +0.0, unlike the dot products' -0.0, as the table contract specifies.
  return tq_adc_4bit_continue(0.0f, q, codes, 0, n, levels);
}

void dot_f32_batch(const float* query, size_t dim, const float* const* vectors, size_t count, float* out) {
  for (size_t v = 0; v < count; ++v) out[v] = dot_f32(query, vectors[v], dim);
}

void tq_adc_mse_4bit_batch(const float* q, size_t n, const uint8_t* const* codes, size_t count, const float* levels,
                           float* out) {
  for (size_t v = 0; v < count; ++v) out[v] = tq_adc_mse_4bit(q, codes[v], n, levels);
}

void signed_sum_batch(const float* q, size_t n, const uint8_t* const* signs, size_t count, float* out) {
  for (size_t v = 0; v < count; ++v) out[v] = signed_sum_continue(0.0f, q, signs[v], 0, n);
}

void dot_f32_tile16(const float* const* queries, size_t rows, size_t dim, const float* packed, float* out) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t v = 0; v < kTileLanes; ++v) {
      float acc = -0.0f;
      // Component k of lane v sits at packed[k * kTileLanes + v]; each lane adds in index order,
      // as dot_f32 does.
      for (size_t k = 0; k < dim; ++k) acc = acc + queries[r][k] * packed[k * kTileLanes + v];
      out[r * kTileLanes + v] = acc;
    }
}

void dot_f32_blocks16(const float* query, size_t dim, const float* packed, size_t blocks, float* out) {
  for (size_t b = 0; b < blocks; ++b) {
    // Blocks are stored back to back, dim * kTileLanes floats each.
    const float* block = packed + b * dim * kTileLanes;
    for (size_t v = 0; v < kTileLanes; ++v) {
      float acc = -0.0f;
      for (size_t k = 0; k < dim; ++k) acc = acc + query[k] * block[k * kTileLanes + v];
      out[b * kTileLanes + v] = acc;
    }
  }
}

}  // namespace portable

namespace {

KernelTable g_table;
std::once_flag g_table_once;
// Stays "portable" until fill_table runs.
const char* g_isa = "portable";

void fill_table() {
  // The table starts with the portable version of every kernel. dot_f32 is never replaced, because
  // a single dot product cannot be split across lanes without changing its bits.
  g_table = KernelTable{
      .dot_f32 = portable::dot_f32,
      .decompress_block = portable::decompress_block,
      .popcnt_u64 = portable::popcnt_u64,
      .popcnt_slice_u64 = portable::popcnt_slice_u64,
      .tq_adc_mse_4bit = portable::tq_adc_mse_4bit,
      .dot_f32_batch = portable::dot_f32_batch,
      .tq_adc_mse_4bit_batch = portable::tq_adc_mse_4bit_batch,
      .signed_sum_batch = portable::signed_sum_batch,
      .dot_f32_tile16 = portable::dot_f32_tile16,
      .dot_f32_blocks16 = portable::dot_f32_blocks16,
  };
  // The fastest variant of each kernel is listed last.
  g_table.dot_f32_batch = dot_batch_variants().back().fn;
  g_table.decompress_block = decompress_variants().back().fn;
  g_table.popcnt_u64 = popcnt_variants().back().fn;
  g_table.popcnt_slice_u64 = popcnt_slice_variants().back().fn;
  g_table.tq_adc_mse_4bit = tq_adc_4bit_variants().back().fn;
  g_table.tq_adc_mse_4bit_batch = tq_adc_4bit_batch_variants().back().fn;
  g_table.signed_sum_batch = signed_sum_batch_variants().back().fn;
  g_table.dot_f32_tile16 = dot_tile_variants().back().fn;
  g_table.dot_f32_blocks16 = dot_blocks_variants().back().fn;
  // The name comes from the CPU check alone, not from the variants chosen above, so a CPU with
  // popcnt but no AVX2 still reports "portable".
  g_isa = x86::isa_name();
}

}  // namespace

const KernelTable& kernels() {
  // call_once runs fill_table exactly once; concurrent first callers wait until the table is
  // complete.
  std::call_once(g_table_once, fill_table);
  return g_table;
}

const char* kernel_isa() {
  // Forces the fill so that g_isa is final before it is read.
  kernels();
  return g_isa;
}

void dot_f32_rows(const float* query, size_t dim, const float* rows, size_t stride, size_t count, float* out) {
  constexpr size_t kChunk = 64;
  const float* ptrs[kChunk];
  const auto batch = kernels().dot_f32_batch;
  // Pointers are built in chunks of 64 on the stack: count = 150 gives batches of 64, 64 and 22,
  // and count = 0 makes no call. stride is counted in floats.
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t m = count - start < kChunk ? count - start : kChunk;
    for (size_t v = 0; v < m; ++v) ptrs[v] = rows + (start + v) * stride;
    batch(query, dim, ptrs, m, out + start);
  }
}

void pack_block16(const float* const* vectors, size_t count, size_t dim, float* packed) {
  for (size_t k = 0; k < dim; ++k) {
    float* lane = packed + k * kTileLanes;
    for (size_t v = 0; v < count; ++v) lane[v] = vectors[v][k];
    // Zero-filled padding lanes still give finite results for a finite query; dot_f32_packed
    // discards them.
    for (size_t v = count; v < kTileLanes; ++v) lane[v] = 0.0f;
  }
}

std::vector<Variant<DotTileFn>> dot_tile_variants() {
  // Listed from slowest to fastest, so back() picks avx512 when present, then avx2.
  std::vector<Variant<DotTileFn>> v{{"portable", portable::dot_f32_tile16}};
  if (x86::has_avx2()) v.push_back({"avx2", x86::dot_f32_tile16_avx2});
  if (x86::has_avx512()) v.push_back({"avx512", x86::dot_f32_tile16_avx512});
  return v;
}

void pack_rows16(const float* const* vectors, size_t count, size_t dim, float* packed) {
  // Block b starts at float b * 16 * dim, which equals start * dim. With count = 20 and dim = 3,
  // the second block starts at float 48 and holds 4 real lanes and 12 zero lanes, 96 floats in
  // all.
  for (size_t start = 0; start < count; start += kTileLanes)
    pack_block16(vectors + start, count - start < kTileLanes ? count - start : kTileLanes, dim, packed + start * dim);
}

void dot_f32_packed(const float* query, size_t dim, const float* packed, size_t count, float* out) {
  const size_t whole = count / kTileLanes;
  // Whole blocks write their 16 results straight into `out`.
  kernels().dot_f32_blocks16(query, dim, packed, whole, out);
  // The partial last block goes through a stack buffer so that `out` only needs count entries.
  // With count = 20, whole = 1 and the 4 tail results are copied.
  if (const size_t rest = count - whole * kTileLanes; rest > 0) {
    float tail[kTileLanes];
    kernels().dot_f32_blocks16(query, dim, packed + whole * kTileLanes * dim, 1, tail);
    for (size_t v = 0; v < rest; ++v) out[whole * kTileLanes + v] = tail[v];
  }
}

std::vector<Variant<DotBlocksFn>> dot_blocks_variants() {
  std::vector<Variant<DotBlocksFn>> v{{"portable", portable::dot_f32_blocks16}};
  if (x86::has_avx2()) v.push_back({"avx2", x86::dot_f32_blocks16_avx2});
  if (x86::has_avx512()) v.push_back({"avx512", x86::dot_f32_blocks16_avx512});
  return v;
}

std::vector<Variant<DotBatchFn>> dot_batch_variants() {
  std::vector<Variant<DotBatchFn>> v{{"portable", portable::dot_f32_batch}};
  if (x86::has_avx2()) v.push_back({"avx2", x86::dot_f32_batch_avx2});
  if (x86::has_avx512()) v.push_back({"avx512", x86::dot_f32_batch_avx512});
  return v;
}

std::vector<Variant<DecompressFn>> decompress_variants() {
  std::vector<Variant<DecompressFn>> v{{"portable", portable::decompress_block}};
  if (x86::has_avx2()) v.push_back({"avx2", x86::decompress_block_avx2});
  return v;
}

std::vector<Variant<PopcntFn>> popcnt_variants() {
  std::vector<Variant<PopcntFn>> v{{"portable", portable::popcnt_u64}};
  if (x86::has_popcnt()) v.push_back({"popcnt", x86::popcnt_u64_hw});
  return v;
}

std::vector<Variant<PopcntSliceFn>> popcnt_slice_variants() {
  std::vector<Variant<PopcntSliceFn>> v{{"portable", portable::popcnt_slice_u64}};
  if (x86::has_popcnt()) v.push_back({"popcnt", x86::popcnt_slice_u64_hw});
  // The AVX-512 slice variant also requires the vpopcntdq extension.
  if (x86::has_avx512_vpopcntdq()) v.push_back({"avx512", x86::popcnt_slice_u64_avx512});
  return v;
}

}  // namespace quelmar::simd

namespace quelmar::simd {

std::vector<Variant<TqAdc4Fn>> tq_adc_4bit_variants() {
  std::vector<Variant<TqAdc4Fn>> v{{"portable", portable::tq_adc_mse_4bit}};
  // Only an AVX-512 variant exists beyond the portable one; CPUs with only AVX2 use the portable
  // kernel.
  if (x86::has_avx512()) v.push_back({"avx512", x86::tq_adc_mse_4bit_avx512});
  return v;
}

std::vector<Variant<TqAdc4BatchFn>> tq_adc_4bit_batch_variants() {
  std::vector<Variant<TqAdc4BatchFn>> v{{"portable", portable::tq_adc_mse_4bit_batch}};
  if (x86::has_avx512()) v.push_back({"avx512", x86::tq_adc_mse_4bit_batch_avx512});
  return v;
}

std::vector<Variant<SignedSumBatchFn>> signed_sum_batch_variants() {
  std::vector<Variant<SignedSumBatchFn>> v{{"portable", portable::signed_sum_batch}};
  if (x86::has_avx512()) v.push_back({"avx512", x86::signed_sum_batch_avx512});
  return v;
}

}  // namespace quelmar::simd
