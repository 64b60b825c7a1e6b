// SipHash-c-d, the keyed 64-bit hash of short messages. SipHash-1-3 with both keys zero is the token hash
// of lexical proxy vectors; the 2-4 variant exists so the shared code can be checked against published
// vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelmar::util {

// Streaming form: the hash of the concatenation of everything written, whatever the split into writes.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(const void* data, size_t len);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(uint8_t byte) { write(&byte, 1); }

  // The hash of the bytes written so far; the hasher stays usable.
  uint64_t finish() const;

 private:
  void absorb(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // pending bytes, little-endian, fewer than 8
  size_t ntail_ = 0;
  uint64_t length_ = 0;  // total bytes written (only the low byte enters the hash)
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

// SipHash-1-3 of `bytes` with both keys zero.
inline uint64_t siphash13(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

}  // namespace quelmar::util
