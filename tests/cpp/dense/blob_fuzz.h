// Damage applied to valid blobs: every truncation, single-byte changes at every position, and random
// 32-bit overwrites (which hit list offsets and counts). The decoder must answer every input with a value
// or an error; `check` then exercises whatever was decoded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace quelmar::dense::testing {

template <typename Decode, typename Check>
void damage_blob(const std::string& valid, Decode decode, Check check, uint32_t seed = 1) {
  ASSERT_TRUE(decode(valid).is_ok()) << decode(valid).message();
  // Every strict prefix. Prefixes shorter than the header cannot decode.
  for (size_t len = 0; len < valid.size(); ++len) {
    auto r = decode(std::string_view(valid).substr(0, len));
    if (len < 8) {
      EXPECT_FALSE(r.is_ok()) << len;
    }
    if (r.is_ok()) check(*r);
  }
  // Each byte of the payload replaced by a few values.
  for (size_t pos = 8; pos < valid.size(); ++pos) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string bad = valid;
      bad[pos] = static_cast<char>(v);
      auto r = decode(bad);
      if (r.is_ok()) check(*r);
    }
  }
  // Random 32-bit words written at random 4-aligned payload positions, several at once.
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000 && valid.size() > 12; ++round) {
    std::string bad = valid;
    const int hits = 1 + static_cast<int>(rng() % 3);
    for (int h = 0; h < hits; ++h) {
      const size_t pos = 8 + (rng() % ((bad.size() - 8) / 4)) * 4;
      uint32_t word = rng();
      if (rng() % 2) word %= 64;  // small counts and offsets are the dangerous ones
      if (pos + 4 <= bad.size()) std::memcpy(bad.data() + pos, &word, 4);
    }
    auto r = decode(bad);
    if (r.is_ok()) check(*r);
  }
}

}  // namespace quelmar::dense::testing
