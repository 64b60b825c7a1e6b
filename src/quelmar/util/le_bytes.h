// Little-endian integers and floats in byte buffers: the byte order of every binary index file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quelmar::util {

static_assert(std::endian::native == std::endian::little, "index files are read and written in host order");

// Unchecked loads: the caller has checked that the bytes are there.
inline uint16_t load_u16_le(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32_le(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load_u64_le(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float load_f32_le(const void* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads one unsigned LEB128 value (at most 10 bytes, as LeWriter::leb128 writes them) from [p, end) and
// advances `p` past it. Bits beyond 64 in a tenth byte are dropped.
enum class Leb128Read { ok, truncated, too_long };
inline Leb128Read read_leb128(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (unsigned b = 0;; ++b) {
    if (p >= end) return Leb128Read::truncated;
    const uint8_t byte = *p++;
    value |= uint64_t{byte & 0x7Fu} << (7 * b);
    if ((byte & 0x80) == 0) return Leb128Read::ok;
    if (b == 9) return Leb128Read::too_long;
  }
}

// Appends to a byte string.
class LeWriter {
 public:
  explicit LeWriter(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { raw(&v, sizeof v); }
  void u32(uint32_t v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  void f32(float v) { raw(&v, sizeof v); }
  void bytes(std::string_view b) { out_.append(b); }
  // Unsigned LEB128: 7 bits per byte, low group first, high bit on every byte but the last.
  void leb128(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Overwrites 4 bytes at `pos` (for lengths known only after writing what follows).
  void patch_u32(size_t pos, uint32_t v) { std::memcpy(out_.data() + pos, &v, sizeof v); }
  size_t size() const { return out_.size(); }

 private:
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string& out_;
};

}  // namespace quelmar::util
