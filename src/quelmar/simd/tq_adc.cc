/*
 * Packs TurboQuant quantizer codes into bytes, reads them back, and scores a float query against
 * packed codes by summing query[i] times the level each code selects. Every entry point except
 * code_at and signed_sum_batch first passes check_bits, which aborts outside 1..4; the later
 * switches can therefore treat any remaining width as 4. Scoring of 3- and 4-bit codes goes to the
 * kernels() table's 4-bit entries with a 16-level table, with 3 bits widened by nibble_levels.
 * Codes of 1 and 2 bits are summed in this file, one vector at a time in the batch.
 */
#include "quelmar/simd/tq_adc.h"

#include <cstdio>
#include <cstdlib>

#include "quelmar/simd/kernels.h"

namespace quelmar::simd::tq_adc {
namespace {

constexpr float kLevels1[] = {-0.7979f, 0.7979f};
constexpr float kLevels2[] = {-1.5104f, -0.4528f, 0.4528f, 1.5104f};
constexpr float kLevels3[] = {-2.1519f, -1.3439f, -0.7560f, -0.2451f, 0.2451f, 0.7560f, 1.3439f, 2.1519f};
constexpr float kLevels4[] = {-2.7326f, -2.0690f, -1.6180f, -1.2562f, -0.9423f, -0.6568f, -0.3880f, -0.1284f,
                              0.1284f,  0.3880f,  0.6568f,  0.9423f,  1.2562f,  1.6180f,  2.0690f,  2.7326f};

// Callers validate bit widths that come from files; reaching this is a bug in the caller.
void check_bits(uint8_t bits) {
  if (bits >= 1 && bits <= 4) return;
  std::fprintf(stderr, "quelmar: internal invariant failed: bits must be 1..=4\n");
  std::abort();
}

// A 3-bit code takes a whole nibble, so widths 1, 2, 3, 4 store 1, 2, 4, 4 bits, each of which
// divides 8.
size_t stored_bits(uint8_t bits) { return bits >= 3 ? 4 : bits; }

}  // namespace

std::span<const float> levels(uint8_t bits) {
  check_bits(bits);
  switch (bits) {
    case 1: return kLevels1;
    case 2: return kLevels2;
    case 3: return kLevels3;
    default: return kLevels4;
  }
}

size_t codes_byte_len(size_t n, uint8_t bits) {
  check_bits(bits);
  const size_t per_byte = 8 / stored_bits(bits);
  // Ceiling division: n = 5 at 2 bits gives per_byte 4, so 5 / 4 + 1 = 2 bytes.
  return n / per_byte + (n % per_byte != 0);
}

std::vector<uint8_t> encode_codes(std::span<const uint8_t> codes, uint8_t bits) {
  check_bits(bits);
  const size_t width = stored_bits(bits);
  const size_t per_byte = 8 / width;
  // The mask uses the code width, not the stored width: for 3 bits it is 7, so each nibble's high
  // bit stays zero.
  const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
  std::vector<uint8_t> out(codes_byte_len(codes.size(), bits), 0);
  for (size_t i = 0; i < codes.size(); ++i)
    out[i / per_byte] |= static_cast<uint8_t>((codes[i] & mask) << (width * (i % per_byte)));
  return out;
}

// Neither bits nor the length of packed is checked here; any width other than 1, 2 or 3 is read as
// a 4-bit nibble.
uint8_t code_at(const uint8_t* packed, size_t i, uint8_t bits) {
  switch (bits) {
    case 1: return (packed[i / 8] >> (i % 8)) & 1;
    case 2: return (packed[i / 4] >> (2 * (i % 4))) & 3;
    // A 3-bit code's nibble has a zero high bit; masking keeps damaged bytes inside the 8 levels.
    case 3: return (packed[i / 2] >> (4 * (i % 2))) & 7;
    default: return (packed[i / 2] >> (4 * (i % 2))) & 15;
  }
}

namespace {

// The 16 levels the 4-bit kernels index: for 3 bits, a code's unused high bit selects a copy of the 8.
void nibble_levels(uint8_t bits, std::span<const float> lv, float table[16]) {
  // For 3 bits, j & 7 maps 8..15 back onto 0..7, so table[11] = lv[3]. For 4 bits, lv must hold 16
  // values.
  for (size_t j = 0; j < 16; ++j) table[j] = bits == 3 ? lv[j & 7] : lv[j];
}

void check_levels(std::span<const float> lv, uint8_t bits) {
  // 1 << bits gives 2, 4, 8 or 16 required levels; extra levels are accepted and never read.
  if (lv.size() >= (size_t{1} << bits)) return;
  std::fprintf(stderr, "quelmar: internal invariant failed: tq_adc_mse given too few levels\n");
  std::abort();
}

}  // namespace

void tq_adc_mse_batch(std::span<const float> query, std::span<const uint8_t* const> codes, uint8_t bits,
                      std::span<const float> lv, float* out) {
  check_bits(bits);
  check_levels(lv, bits);
  if (bits >= 3) {
    float table[16];
    nibble_levels(bits, lv, table);
    kernels().tq_adc_mse_4bit_batch(query.data(), query.size(), codes.data(), codes.size(), table, out);
    return;
  }
  // No batch kernel is used for 1- and 2-bit codes, so each vector is scored by tq_adc_mse over a
  // span of exactly codes_byte_len bytes.
  const size_t len = codes_byte_len(query.size(), bits);
  for (size_t v = 0; v < codes.size(); ++v) out[v] = tq_adc_mse(query, {codes[v], len}, bits, lv);
}

void signed_sum_batch(std::span<const float> q, std::span<const uint8_t* const> signs, float* out) {
  // Nothing is checked here; each signs[v] must hold ceil(q.size() / 8) bytes.
  kernels().signed_sum_batch(q.data(), q.size(), signs.data(), signs.size(), out);
}

float tq_adc_mse(std::span<const float> query, std::span<const uint8_t> codes, uint8_t bits,
                 std::span<const float> lv) {
  check_bits(bits);
  const size_t n = query.size();
  if (codes.size() < codes_byte_len(n, bits) || lv.size() < (size_t{1} << bits)) {
    std::fprintf(stderr, "quelmar: internal invariant failed: tq_adc_mse given too few codes or levels\n");
    std::abort();
  }
  const float* q = query.data();
  const uint8_t* c = codes.data();
  // The size check above guarantees 16 levels behind the raw pointer.
  if (bits == 4) return kernels().tq_adc_mse_4bit(q, c, n, lv.data());
  if (bits == 3) {
    // The same pairing as 4 bits.
    float table[16];
    nibble_levels(bits, lv, table);
    return kernels().tq_adc_mse_4bit(q, c, n, table);
  }
  float acc = 0.0f;
  size_t i = 0;
  if (bits == 2) {
    // One byte holds four 2-bit codes, so each group reads a single byte. The group's sum is added
    // to acc as one value, which fixes the rounding order. With n = 6, one group is added, then
    // two single products.
    for (; i + 4 <= n; i += 4) {
      const uint8_t b = c[i / 4];
      const float group = q[i] * lv[b & 3] + q[i + 1] * lv[(b >> 2) & 3] + q[i + 2] * lv[(b >> 4) & 3] +
                          q[i + 3] * lv[(b >> 6) & 3];
      acc = acc + group;
    }
  }
  // Scores every 1-bit code and the 2-bit codes left after the last full group of four.
  for (; i < n; ++i) acc = acc + q[i] * lv[code_at(c, i, bits)];
  return acc;
}

}  // namespace quelmar::simd::tq_adc
