/*
 * Computes CRC-32C with a portable table loop or, on x86-64 CPUs that report SSE4.2, the hardware
 * CRC instruction. The choice is made once per process. crc32c inverts the running value before
 * and after the loop, so results can be chained across chunks.
 */
#include "quelmar/util/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quelmar::util {
namespace {

// The reflected lookup table is built at compile time: each entry is its byte index shifted right
// eight times, xoring the polynomial whenever the low bit is set.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t crc_portable(const unsigned char* p, size_t n, uint32_t c) {
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc_sse42(const unsigned char* p, size_t n, uint32_t c) {
  uint64_t c64 = c;
  // Eight bytes are processed per instruction; memcpy removes any alignment requirement. The
  // remaining bytes, zero to seven, go one at a time.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c64 = _mm_crc32_u64(c64, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

bool has_sse42() {
  // The CPU check runs once, at the first call, through static initialisation.
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c(std::string_view bytes, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Because of the pre- and post-inversion, passing an earlier result as `crc` undoes its final
  // inversion. So crc32c(b, crc32c(a)) equals crc32c of a followed by b.
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (has_sse42()) return ~crc_sse42(p, bytes.size(), c);
#endif
  return ~crc_portable(p, bytes.size(), c);
}

}  // namespace quelmar::util
