/*
 * Tests the sign generator, the rotation, and the packing and summing of small quantized codes.
 * rademacher_signs turns generator bits into ±1 factors, and apply_rotation multiplies by those
 * signs, applies a Hadamard transform and scales the result. The tq_adc helpers pack codes into
 * bytes and sum query values times level-table entries. Most float results are compared by bit
 * pattern through std::bit_cast, so every kernel variant, batch kernel and the dispatched
 * kernels() entry must add its terms in exactly the order the portable code does.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "quelmar/simd/fht.h"
#include "quelmar/simd/kernel_variants.h"
#include "quelmar/simd/kernels.h"
#include "quelmar/simd/tq_adc.h"

namespace quelmar::simd {
namespace {

TEST(FhtTest, RademacherSignsFollowSplitMix64Bits) {
  // The first two SplitMix64 outputs for seed 0 are 0xe220a8397b1dcdaf and 0x6e789e6aa1b965f4.
  const uint64_t words[] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull};
  std::vector<float> signs(100);
  fht::rademacher_signs(0, signs);
  for (size_t i = 0; i < signs.size(); ++i)
    ASSERT_EQ(signs[i], (words[i / 64] >> (i % 64)) & 1 ? 1.0f : -1.0f) << i;
  std::vector<float> one(1);
  fht::rademacher_signs(12345, one);  // first output 0x22118258a9d111a0: bit 0 is 0
  EXPECT_EQ(one[0], -1.0f);
}

TEST(FhtTest, RotationOfSmallLengths) {
  std::vector<float> s4(4);
  fht::rademacher_signs(99, s4);
  // dim 1: only the sign and the factor 1.
  std::vector<float> x1{3.5f};
  fht::apply_rotation(99, x1);
  EXPECT_EQ(x1[0], 3.5f * s4[0]);
  // dim 4: signs, then H4, then 1/2.
  std::vector<float> x{1.0f, 2.0f, 3.0f, 4.0f};
  const float y0 = 1.0f * s4[0], y1 = 2.0f * s4[1], y2 = 3.0f * s4[2], y3 = 4.0f * s4[3];
  fht::apply_rotation(99, x);
  // These expressions fix the butterfly order: pairs (0,1) and (2,3) are combined first, then
  // across halves. The 1/2 = 1/sqrt(4) is applied after the sums, and exact equality means the
  // rounding must match too.
  EXPECT_EQ(x[0], ((y0 + y1) + (y2 + y3)) * 0.5f);
  EXPECT_EQ(x[1], ((y0 - y1) + (y2 - y3)) * 0.5f);
  EXPECT_EQ(x[2], ((y0 + y1) - (y2 + y3)) * 0.5f);
  EXPECT_EQ(x[3], ((y0 - y1) - (y2 - y3)) * 0.5f);
}

TEST(FhtTest, RotationPreservesNorms) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  // The squared norms are accumulated in double, so the 1e-4 tolerance absorbs only the float
  // rounding of the rotation; seed 7 + n gives each length its own signs.
  for (size_t n : {2, 8, 64, 256, 1024}) {
    std::vector<float> x(n);
    double before = 0.0, after = 0.0;
    for (auto& v : x) {
      v = normal(rng);
      before += double{v} * v;
    }
    fht::apply_rotation(7 + n, x);
    for (float v : x) after += double{v} * v;
    EXPECT_NEAR(after / before, 1.0, 1e-4) << n;
  }
}

TEST(TqAdcTest, PackingAndByteLengths) {
  struct Len {
    size_t n;
    uint8_t bits;
    size_t want;
  } lens[] = {{0, 1, 0}, {1, 1, 1}, {8, 1, 1}, {9, 1, 2}, {4, 2, 1}, {5, 2, 2}, {1, 3, 1}, {3, 3, 2}, {4, 4, 2}, {7, 4, 4}};
  for (const auto& c : lens) EXPECT_EQ(tq_adc::codes_byte_len(c.n, c.bits), c.want) << c.n << " " << int{c.bits};

  const std::vector<uint8_t> ones{1, 0, 1, 1, 0, 0, 0, 1, 1};
  // Codes fill each byte from the low bits: 1,0,1,1,0,0,0,1 sets bits 0, 2, 3 and 7, giving 0x8d,
  // and the ninth code starts a second byte.
  EXPECT_EQ(tq_adc::encode_codes(ones, 1), (std::vector<uint8_t>{0x8d, 0x01}));
  const std::vector<uint8_t> twos{3, 0, 2, 1, 2};
  // 3 | 0<<2 | 2<<4 | 1<<6 = 0x63, and the fifth code, 2, lands in the next byte.
  EXPECT_EQ(tq_adc::encode_codes(twos, 2), (std::vector<uint8_t>{0x63, 0x02}));
  const std::vector<uint8_t> threes{7, 5, 1};
  EXPECT_EQ(tq_adc::encode_codes(threes, 3), (std::vector<uint8_t>{0x57, 0x01}));
  const std::vector<uint8_t> fours{15, 0, 9};
  EXPECT_EQ(tq_adc::encode_codes(fours, 4), (std::vector<uint8_t>{0x0f, 0x09}));
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    std::vector<uint8_t> codes(37);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>((i * 5 + 3) % (1u << bits));
    const auto packed = tq_adc::encode_codes(codes, bits);
    // 37 codes leave a partly filled last byte for every width, so code_at is checked at the tail
    // as well.
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(tq_adc::code_at(packed.data(), i, bits), codes[i]);
  }
}

TEST(TqAdcTest, LevelTables) {
  EXPECT_EQ(tq_adc::levels(1).size(), 2u);
  EXPECT_EQ(tq_adc::levels(2)[1], -0.4528f);
  EXPECT_EQ(tq_adc::levels(3)[3], -0.2451f);
  EXPECT_EQ(tq_adc::levels(4).size(), 16u);
  EXPECT_EQ(tq_adc::levels(4)[15], 2.7326f);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    const auto l = tq_adc::levels(bits);
    // Each table is symmetric about zero: entry i is the negation of entry size-1-i.
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], -l[l.size() - 1 - i]);
  }
}

TEST(TqAdcTest, GroupingOfTheSums) {
  // Magnitudes chosen so that every grouping gives different bits.
  const std::vector<float> q{1e8f, 1.0f, -1e8f, 1.0f, 1.0f, 3.0f, 0.5f};
  const std::vector<uint8_t> zeros(q.size(), 0);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    const auto lv = tq_adc::levels(bits);
    const float l = lv[0];
    // With every code zero, each term is simply q[i] times levels[0].
    const float p[7] = {q[0] * l, q[1] * l, q[2] * l, q[3] * l, q[4] * l, q[5] * l, q[6] * l};
    float want = 0.0f;
    // Expected grouping: the 1-bit sum adds left to right; the 2-bit sum adds a block of four and
    // then each leftover; the 3- and 4-bit sums add pairs and then the odd last term. The ±1e8
    // values swallow small terms differently under each grouping.
    if (bits == 1) {
      for (float x : p) want = want + x;
    } else if (bits == 2) {
      want = want + (((p[0] + p[1]) + p[2]) + p[3]);
      want = want + p[4];
      want = want + p[5];
      want = want + p[6];
    } else {
      want = want + (p[0] + p[1]);
      want = want + (p[2] + p[3]);
      want = want + (p[4] + p[5]);
      want = want + p[6];
    }
    const auto packed = tq_adc::encode_codes(zeros, bits);
    EXPECT_EQ(std::bit_cast<uint32_t>(tq_adc::tq_adc_mse(q, packed, bits, lv)), std::bit_cast<uint32_t>(want))
        << int{bits};
  }
  // An empty query sums to +0.0.
  EXPECT_EQ(std::bit_cast<uint32_t>(tq_adc::tq_adc_mse({}, {}, 4, tq_adc::levels(4))), 0u);
}

TEST(TqAdcTest, FourBitVariantsMatchPortable) {
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> byte(0, 255);
  const auto lv = tq_adc::levels(4);
  for (size_t n : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 64, 255, 1024}) {
    std::vector<float> q(n);
    // Scaling by 2^-15 to 2^14 spreads magnitudes widely, so any change in summation order shows
    // up in the bits.
    for (auto& x : q) x = std::ldexp(normal(rng), static_cast<int>(rng() % 30) - 15);
    // n / 2 + 1 bytes hold n four-bit codes with a spare byte, and a single byte when n is 0.
    std::vector<uint8_t> codes(n / 2 + 1);
    for (auto& c : codes) c = static_cast<uint8_t>(byte(rng));
    const float want = portable::tq_adc_mse_4bit(q.data(), codes.data(), n, lv.data());
    for (const auto& variant : tq_adc_4bit_variants()) {
      const float got = variant.fn(q.data(), codes.data(), n, lv.data());
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << variant.name << " n " << n;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(kernels().tq_adc_mse_4bit(q.data(), codes.data(), n, lv.data())),
              std::bit_cast<uint32_t>(want));
  }
}

TEST(TqAdcTest, LanePerVectorBatchesMatchSingleVectorSums) {
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  // Each vector's bytes live in their own allocation, exactly as long as needed, so overreads would show.
  auto packed_codes = [&](size_t count, size_t n, uint8_t bits) {
    std::vector<std::vector<uint8_t>> out(count);
    for (auto& c : out) {
      std::vector<uint8_t> codes(n);
      for (auto& x : codes) x = static_cast<uint8_t>(rng() % (1u << bits));
      c = tq_adc::encode_codes(codes, bits);
    }
    return out;
  };
  auto pointers = [](const std::vector<std::vector<uint8_t>>& v) {
    std::vector<const uint8_t*> p;
    for (const auto& x : v) p.push_back(x.data());
    return p;
  };
  // Lengths lie on either side of multiples of 8 and 32, and counts on either side of 16, so
  // partial tails occur both along a vector and across the batch.
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 64, 100, 512}) {
    std::vector<float> q(n);
    for (auto& x : q) x = std::ldexp(normal(rng), static_cast<int>(rng() % 30) - 15);
    for (size_t count : {1, 5, 15, 16, 17, 40}) {
      for (uint8_t bits = 1; bits <= 4; ++bits) {
        const auto lv = tq_adc::levels(bits);
        const auto codes = packed_codes(count, n, bits);
        std::vector<float> out(count);
        tq_adc::tq_adc_mse_batch(q, pointers(codes), bits, lv, out.data());
        for (size_t v = 0; v < count; ++v)
          ASSERT_EQ(std::bit_cast<uint32_t>(out[v]), std::bit_cast<uint32_t>(tq_adc::tq_adc_mse(q, codes[v], bits, lv)))
              << int{bits} << " n " << n << " count " << count;
      }
      const auto codes = packed_codes(count, n, 4);
      const float* lv4 = tq_adc::levels(4).data();
      for (const auto& variant : tq_adc_4bit_batch_variants()) {
        std::vector<float> out(count);
        // The vector returned by pointers(codes) lives until the end of this full expression, so
        // its data() stays valid for the call.
        variant.fn(q.data(), n, pointers(codes).data(), count, lv4, out.data());
        for (size_t v = 0; v < count; ++v)
          ASSERT_EQ(std::bit_cast<uint32_t>(out[v]),
                    std::bit_cast<uint32_t>(portable::tq_adc_mse_4bit(q.data(), codes[v].data(), n, lv4)))
              << variant.name << " n " << n << " count " << count;
      }
      const auto signs = packed_codes(count, n, 1);
      for (const auto& variant : signed_sum_batch_variants()) {
        std::vector<float> out(count);
        variant.fn(q.data(), n, pointers(signs).data(), count, out.data());
        for (size_t v = 0; v < count; ++v) {
          float want = 0.0f;
          // A set bit adds +q[i] and a clear bit adds -q[i], left to right from +0.0f, which is
          // the order the batch variants must reproduce.
          for (size_t i = 0; i < n; ++i) want = want + ((signs[v][i / 8] >> (i % 8)) & 1 ? q[i] : -q[i]);
          ASSERT_EQ(std::bit_cast<uint32_t>(out[v]), std::bit_cast<uint32_t>(want))
              << variant.name << " n " << n << " count " << count;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelmar::simd
