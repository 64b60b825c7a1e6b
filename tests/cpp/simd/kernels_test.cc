/*
 * Checks that every SIMD kernel variant, the dispatched wrappers and the portable code reproduce
 * scalar definitions bit for bit. The definitions cover dot products in single, batched, tiled and
 * 16-row packed layouts, byte decompression and population counts. Inputs come from seeded mt19937
 * generators so any failure repeats, and optionally include NaN, infinities, subnormals, signed
 * zeros and FLT_MAX. Output buffers are pre-filled with sentinel values, so a slot a kernel skips
 * or overruns shows up as a mismatch. The last test checks that kernels() hands every thread the
 * same fully populated table.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "quelmar/simd/kernel_variants.h"
#include "quelmar/simd/kernels.h"

namespace quelmar::simd {
namespace {

// The definition every variant must reproduce: products added one by one in index order from -0.0.
float sequential_dot(const float* a, const float* b, size_t n) {
  // Starting from -0.0 makes an empty sum -0.0 and keeps a sum of only -0.0 products negative.
  // Starting from +0.0 would turn both into +0.0.
  float acc = -0.0f;
  for (size_t i = 0; i < n; ++i) acc = acc + a[i] * b[i];
  return acc;
}

// Bit equality; NaN results only have to be NaN (which NaN payload survives is not meaningful).
::testing::AssertionResult same_bits(float want, float got) {
  // Bit comparison also tells +0.0 from -0.0, which a plain float == would treat as equal.
  if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (std::bit_cast<uint32_t>(want) == std::bit_cast<uint32_t>(got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << want << " (0x" << std::hex << std::bit_cast<uint32_t>(want)
                                       << ") got " << got << " (0x" << std::bit_cast<uint32_t>(got) << ")";
}

// Mostly ordinary values of mixed magnitude (so that rounding order matters), with sprinkled specials.
std::vector<float> random_floats(std::mt19937& rng, size_t n, bool specials) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Exponents from -20 to 20 spread magnitudes about 2^40 apart, so small terms get absorbed
  // differently depending on the addition order.
  std::uniform_int_distribution<int> exp(-20, 20);
  // Values 0 to 6 of 100 pick a special, so about 7% of entries are special when specials are on.
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = std::ldexp(unit(rng), exp(rng));
    if (!specials) continue;
    switch (pick(rng)) {
      case 0: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 1: x = std::numeric_limits<float>::infinity(); break;
      case 2: x = -std::numeric_limits<float>::infinity(); break;
      // A small positive multiple of the smallest subnormal, between 1 and 100 times it.
      case 3: x = std::numeric_limits<float>::denorm_min() * static_cast<float>(pick(rng) + 1); break;
      // A negative value one third of the smallest normal, so it is subnormal.
      case 4: x = -std::numeric_limits<float>::min() / 3.0f; break;
      case 5: x = -0.0f; break;
      // FLT_MAX makes products and sums overflow to infinity.
      case 6: x = std::numeric_limits<float>::max(); break;
      default: break;
    }
  }
  return v;
}

TEST(DotTest, TableAndVariantsMatchSequentialLoopBitForBit) {
  std::mt19937 rng(12345);
  const auto variants = dot_batch_variants();
  ASSERT_FALSE(variants.empty());
  // The dimensions sit around 4, 8, 16 and 32, so both full vector chunks and every remainder
  // length get exercised.
  const size_t dims[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 385};
  const size_t counts[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 40};
  for (bool specials : {false, true}) {
    for (size_t dim : dims) {
      for (size_t count : counts) {
        const auto q = random_floats(rng, dim, specials);
        // Vectors live at scattered, unaligned places in one buffer, one float longer than needed at most.
        const auto pool = random_floats(rng, (dim + 3) * count + 5, specials);
        std::vector<const float*> ptrs(count);
        // 7919 is prime and larger than every count, so (v * 7919) % count visits each slot once
        // in shuffled order. The v % 3 offset misaligns each vector, and the dim + 3 stride leaves
        // room for it.
        for (size_t v = 0; v < count; ++v) ptrs[v] = pool.data() + ((v * 7919) % count) * (dim + 3) + (v % 3);
        std::vector<float> want(count);
        for (size_t v = 0; v < count; ++v) want[v] = sequential_dot(q.data(), ptrs[v], dim);
        for (const auto& variant : variants) {
          // Filling with 42 exposes any output slot the variant fails to write.
          std::vector<float> got(count, 42.0f);
          variant.fn(q.data(), dim, ptrs.data(), count, got.data());
          for (size_t v = 0; v < count; ++v)
            ASSERT_TRUE(same_bits(want[v], got[v]))
                << variant.name << " dim " << dim << " count " << count << " vector " << v;
        }
        for (size_t v = 0; v < count; ++v) {
          // Both the dispatched public wrapper and the portable scalar path must match the same
          // definition.
          ASSERT_TRUE(same_bits(want[v], dot_f32({q.data(), dim}, {ptrs[v], dim}))) << "dim " << dim;
          ASSERT_TRUE(same_bits(want[v], portable::dot_f32(q.data(), ptrs[v], dim)));
        }
      }
    }
  }
}

TEST(DotTest, TileVariantsMatchSequentialLoopBitForBit) {
  // Row counts around every group size of the variants (6 and 12 rows per group), blocks with fewer than
  // 16 real vectors (the padded lanes are zero) and odd dimensions.
  std::mt19937 rng(4242);
  const size_t dims[] = {0, 1, 5, 16, 33, 100};
  const size_t row_counts[] = {1, 2, 5, 6, 7, 11, 12, 13, 24, 25};
  for (bool specials : {false, true}) {
    for (size_t dim : dims) {
      // Blocks of 16, 9 and 1 real vectors leave 0, 7 and 15 zero-padded lanes.
      for (size_t count : {size_t{16}, size_t{9}, size_t{1}}) {
        const auto pool = random_floats(rng, dim * count + 3, specials);
        std::vector<const float*> vecs(count);
        for (size_t v = 0; v < count; ++v) vecs[v] = pool.data() + v * dim + (v % 3);
        // pack_block16 fills dim * kTileLanes floats, so each block holds dim values for each of
        // its lanes.
        std::vector<float> packed(dim * kTileLanes, 42.0f);
        pack_block16(vecs.data(), count, dim, packed.data());
        for (size_t rows : row_counts) {
          const auto qpool = random_floats(rng, dim * rows, specials);
          std::vector<const float*> queries(rows);
          for (size_t r = 0; r < rows; ++r) queries[r] = qpool.data() + r * dim;
          for (const auto& variant : dot_tile_variants()) {
            std::vector<float> got(rows * kTileLanes, 42.0f);
            variant.fn(queries.data(), rows, dim, packed.data(), got.data());
            for (size_t r = 0; r < rows; ++r)
              for (size_t v = 0; v < kTileLanes; ++v) {
                // Padded lanes are expected to equal a dot product with a zero vector. So an
                // infinite or NaN query entry makes them NaN, and finite ones give the signed zero
                // that sequential_dot yields.
                const float want = v < count ? sequential_dot(queries[r], vecs[v], dim)
                                             : sequential_dot(queries[r], std::vector<float>(dim).data(), dim);
                ASSERT_TRUE(same_bits(want, got[r * kTileLanes + v]))
                    << variant.name << " dim " << dim << " rows " << rows << " row " << r << " lane " << v;
              }
          }
        }
      }
    }
  }
}

TEST(DotTest, PackedRowsMatchSequentialLoopBitForBit) {
  // One query against rows packed 16 to a block: row counts that leave a partial last block and that pass
  // through every block-group size of the variants (8, 4, 2, 1 blocks), odd and long dimensions.
  std::mt19937 rng(977);
  const size_t dims[] = {0, 1, 15, 16, 17, 384, 785};
  // 16 * 11 + 5 = 181 rows give 11 full blocks and a 5-row tail.
  const size_t counts[] = {1, 15, 16, 17, 33, 16 * 11 + 5};
  for (bool specials : {false, true}) {
    for (size_t dim : dims) {
      for (size_t count : counts) {
        const size_t stride = dim + 3;
        const auto rows = random_floats(rng, stride * count, specials);
        const auto q = random_floats(rng, dim, specials);
        std::vector<const float*> ptrs(count);
        for (size_t v = 0; v < count; ++v) ptrs[v] = rows.data() + v * stride;
        // packed16_size gives the buffer length for count rows of length dim, including padding in
        // the last block.
        std::vector<float> packed(packed16_size(count, dim), 42.0f);
        pack_rows16(ptrs.data(), count, dim, packed.data());
        std::vector<float> want(count);
        for (size_t v = 0; v < count; ++v) want[v] = sequential_dot(q.data(), rows.data() + v * stride, dim);
        std::vector<float> got(count, 42.0f);
        dot_f32_packed(q.data(), dim, packed.data(), count, got.data());
        for (size_t v = 0; v < count; ++v) ASSERT_TRUE(same_bits(want[v], got[v])) << "dim " << dim << " row " << v;
        // The block variants take only whole blocks, so the partial tail is left out of this check
        // and counts under 16 check nothing here.
        const size_t blocks = count / kTileLanes;
        for (const auto& variant : dot_blocks_variants()) {
          std::vector<float> out(blocks * kTileLanes, 42.0f);
          variant.fn(q.data(), dim, packed.data(), blocks, out.data());
          for (size_t v = 0; v < out.size(); ++v)
            ASSERT_TRUE(same_bits(want[v], out[v])) << variant.name << " dim " << dim << " count " << count << " row " << v;
        }
      }
    }
  }
}

TEST(DotTest, OrderOfAdditionIsObservable) {
  // 1e8 + 1 - 1e8 + 1 in index order is 1 (the first 1 is absorbed); a pairwise or reordered sum differs.
  const std::vector<float> a{1e8f, 1.0f, -1e8f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> ones(a.size(), 1.0f);
  EXPECT_EQ(dot_f32(a, ones), 1.0f);
  // Twenty copies of the same vector fill a whole batch plus a remainder, and every lane must
  // still sum in index order. A dimension of 9 forces a tail after the vector chunks.
  std::vector<const float*> ptrs(20, a.data());
  for (const auto& variant : dot_batch_variants()) {
    std::vector<float> out(ptrs.size());
    variant.fn(ones.data(), a.size(), ptrs.data(), ptrs.size(), out.data());
    for (float x : out) EXPECT_EQ(x, 1.0f) << variant.name;
  }
}

TEST(DotTest, ShorterLengthWinsAndEmptyIsNegativeZero) {
  const std::vector<float> a{1.0f, 2.0f, 3.0f};
  const std::vector<float> b{4.0f, 5.0f};
  // Only the first two elements take part: 1*4 + 2*5 = 14, whichever argument is longer.
  EXPECT_EQ(dot_f32(a, b), 14.0f);
  EXPECT_EQ(dot_f32(b, a), 14.0f);
  const float empty = dot_f32({}, {});
  // 0x80000000 is the bit pattern of -0.0, the starting value of the sum.
  EXPECT_EQ(std::bit_cast<uint32_t>(empty), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(dot_f32(a, {})), 0x80000000u);
}

TEST(DotTest, RowsHelperMatchesPerRowDot) {
  std::mt19937 rng(7);
  // A stride of 16 with a dimension of 13 leaves three unused floats between rows, which the
  // helper must skip.
  const size_t dim = 13, stride = 16, count = 150;
  const auto q = random_floats(rng, dim, false);
  const auto rows = random_floats(rng, stride * count, false);
  std::vector<float> out(count);
  dot_f32_rows(q.data(), dim, rows.data(), stride, count, out.data());
  for (size_t v = 0; v < count; ++v) ASSERT_TRUE(same_bits(sequential_dot(q.data(), rows.data() + v * stride, dim), out[v]));
}

TEST(DecompressTest, VariantsMatchDefinitionAndRespectShorterLength) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n : {0, 1, 7, 8, 9, 16, 33, 100}) {
    std::vector<uint8_t> codes(n);
    for (auto& c : codes) c = static_cast<uint8_t>(byte(rng));
    const float min = -0.37f, scale = 0.0123f;
    for (const auto& variant : decompress_variants()) {
      // The three extra slots hold 99.0 and must stay untouched, catching any write past n.
      std::vector<float> out(n + 3, 99.0f);
      variant.fn(codes.data(), out.data(), n, min, scale);
      for (size_t i = 0; i < n; ++i) {
        // The product is rounded to float before the addition, so a fused multiply-add would fail
        // this bit comparison.
        const float want = min + scale * static_cast<float>(codes[i]);
        ASSERT_TRUE(same_bits(want, out[i])) << variant.name << " n " << n << " i " << i;
      }
      for (size_t i = n; i < n + 3; ++i) EXPECT_EQ(out[i], 99.0f) << variant.name;
    }
  }
  // The public wrapper stops at the shorter of the two lists.
  const std::vector<uint8_t> codes{255, 0, 10};
  std::vector<float> out(2, 5.0f);
  // The output holds two floats against three codes, so only codes 255 and 0 are decoded. Code 0
  // yields exactly the minimum, -1.0.
  decompress_block(codes, out, -1.0f, 2.0f / 255.0f);
  const float scale = 2.0f / 255.0f;
  const float product = scale * 255.0f;  // rounded to float before the addition
  EXPECT_TRUE(same_bits(-1.0f + product, out[0]));
  EXPECT_EQ(out[1], -1.0f);
  std::vector<float> wide(5, 5.0f);
  decompress_block(codes, wide, 1.0f, 1.0f);
  // With min 1 and scale 1: 1 + 255 = 256, 1 + 0 = 1 and 1 + 10 = 11. The last two slots keep
  // their 5.0.
  EXPECT_EQ(wide, (std::vector<float>{256.0f, 1.0f, 11.0f, 5.0f, 5.0f}));
}

TEST(PopcntTest, VariantsCountBits) {
  // 0x0123456789abcdef holds each nibble from 0 to 15 once, so its bit count is 0+1+1+2+...+4 =
  // 32.
  const uint64_t words[] = {0, 1, 0x8000000000000000ull, ~0ull, 0x5555555555555555ull, 0x0123456789abcdefull};
  const uint32_t want[] = {0, 1, 1, 64, 32, 32};
  for (const auto& variant : popcnt_variants())
    for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(variant.fn(words[i]), want[i]) << variant.name;
  EXPECT_EQ(popcnt_u64(~0ull), 64u);

  std::mt19937_64 rng(9);
  for (size_t n : {0, 1, 7, 8, 9, 17, 100}) {
    std::vector<uint64_t> v(n);
    uint64_t total = 0;
    for (auto& w : v) {
      w = rng();
      // x &= x - 1 clears the lowest set bit, so the loop runs once per set bit and gives a count
      // independent of the kernels.
      for (uint64_t x = w; x; x &= x - 1) ++total;
    }
    for (const auto& variant : popcnt_slice_variants()) EXPECT_EQ(variant.fn(v.data(), n), total) << variant.name;
    EXPECT_EQ(popcnt_slice_u64(v), total);
  }
}

TEST(KernelTableTest, FilledOnceAndSharedAcrossThreads) {
  std::vector<const KernelTable*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads call kernels() at once. Each must get the same table address, so there is one
  // shared table.
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = &kernels(); });
  for (auto& th : threads) th.join();
  for (const auto* p : seen) EXPECT_EQ(p, &kernels());
  EXPECT_NE(kernels().dot_f32, nullptr);
  EXPECT_NE(kernels().dot_f32_batch, nullptr);
  EXPECT_NE(kernels().decompress_block, nullptr);
  EXPECT_NE(kernels().popcnt_u64, nullptr);
  EXPECT_NE(kernels().popcnt_slice_u64, nullptr);
  EXPECT_NE(kernels().tq_adc_mse_4bit, nullptr);
  EXPECT_NE(kernels().tq_adc_mse_4bit_batch, nullptr);
  EXPECT_NE(kernels().signed_sum_batch, nullptr);
  // The test expects kernel_isa() to name the last entry of dot_batch_variants().
  EXPECT_EQ(std::string(kernel_isa()), std::string(dot_batch_variants().back().name));
}

}  // namespace
}  // namespace quelmar::simd
