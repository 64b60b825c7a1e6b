#include "quelmar/util/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace quelmar::util {
namespace {

std::string byte_range(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The 2-4 variant shares every step with 1-3 except the round counts; the published vectors of the
// original paper (key 00..0f) pin down the constants, the rounds, the padding and the length byte.
TEST(SipHash, TwoFourMatchesThePublishedVectors) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  SipHasher24 empty(k0, k1);
  EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
  SipHasher24 h(k0, k1);
  h.write(byte_range(15));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

// 1-3 with zero keys, values worked out with a separate straight-line model of the algorithm (pad to a
// multiple of eight with the length in the last byte, one round per word, three at the end).
TEST(SipHash, OneThreeZeroKeys) {
  struct Case {
    std::string msg;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {std::string("a\xff", 2), 0x719b50b9a4f0e9f3ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"hello\xff", 0xe037876b880b8ed9ULL},
      {"\xe1\x9e\x80\xff", 0xb95be3fcdd39733eULL},
      {byte_range(64), 0x75e05fd5bbc870c6ULL},
      {byte_range(255) + byte_range(10), 0xd66c963a6c543067ULL},  // length byte wraps mod 256
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.msg), c.hash) << "length " << c.msg.size();
  }
  SipHasher13 keyed(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  keyed.write(byte_range(15));
  EXPECT_EQ(keyed.finish(), 0xd320d86d2a519956ULL);
}

TEST(SipHash, StreamingEqualsOneShotForEverySplit) {
  const std::string msg = byte_range(40);
  const uint64_t whole = siphash13(msg);
  for (size_t a = 0; a <= msg.size(); ++a) {
    for (size_t b = a; b <= msg.size(); b += 3) {
      SipHasher13 h;
      h.write(std::string_view(msg).substr(0, a));
      h.write(std::string_view(msg).substr(a, b - a));
      h.write(std::string_view(msg).substr(b));
      ASSERT_EQ(h.finish(), whole) << a << " " << b;
    }
  }
  SipHasher13 h;
  h.write("a");
  h.write_u8(0xff);
  EXPECT_EQ(h.finish(), 0x719b50b9a4f0e9f3ULL);
  EXPECT_EQ(h.finish(), 0x719b50b9a4f0e9f3ULL);  // finish does not disturb the state
}

}  // namespace
}  // namespace quelmar::util
