/*
 * Computes SipHash in streaming form, with the compression and finalization round counts as
 * template parameters. write collects bytes into a little-endian 64-bit tail and passes each
 * completed word to absorb, which mixes it in with C rounds. finish works on a copy of the state,
 * adds the tail and the low byte of the total length, and then runs D rounds. Only the 1-3 and 2-4
 * forms are instantiated here.
 */
#include "quelmar/util/siphash.h"

namespace quelmar::util {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t m = 0;
  // Assembles the word from bytes 7 down to 0, so the result is little-endian whatever the host
  // byte order.
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::absorb(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipHasher<C, D>::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Top up a pending partial word first.
  while (ntail_ > 0 && len > 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      absorb(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; len >= 8; len -= 8, p += 8) absorb(load_le64(p));
  for (; len > 0; --len) tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const {
  // The working copies leave the members untouched, so more writes may follow a finish.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // For example, after 9 bytes written, b is 9 shifted into the top byte, joined with the one
  // pending tail byte.
  const uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// These explicit instantiations supply the definitions that the extern template declarations
// elsewhere rely on.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace quelmar::util
