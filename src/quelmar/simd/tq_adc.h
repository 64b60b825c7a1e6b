// TurboQuant code packing and the asymmetric distance: the rotated query in 32-bit floats against a
// stored vector's quantizer codes.
//
// Stored bits per code: 1, 2, 4, 4 for 1, 2, 3, 4 bits (3-bit codes use a nibble). Packing is least
// significant first: 1-bit codes 8 per byte (code i in bit i mod 8), 2-bit codes 4 per byte (at bit
// 2 * (i mod 4)), 3- and 4-bit codes 2 per byte (even index in the low nibble); unused high bits are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelmar::simd::tq_adc {

// The Gaussian quantizer levels for 1..4 bits (2^bits values).
std::span<const float> levels(uint8_t bits);

// ceil(n * stored bits / 8).
size_t codes_byte_len(size_t n, uint8_t bits);

// Packs codes (each masked to its width).
std::vector<uint8_t> encode_codes(std::span<const uint8_t> codes, uint8_t bits);

// Code i of a packed list.
uint8_t code_at(const uint8_t* packed, size_t i, uint8_t bits);

// Sum over i < query.size() of query[i] * levels[code i], from +0.0: 1 bit adds each product in order;
// 2 bits adds the left-to-right sum of each aligned group of four; 3 and 4 bits add the sum of each
// aligned pair; leftover products are added one by one. `codes` must hold codes_byte_len(query.size(),
// bits) bytes and `levels` 2^bits values. The 3- and 4-bit cases run on the kernel table's 4-bit entry.
float tq_adc_mse(std::span<const float> query, std::span<const uint8_t> codes, uint8_t bits,
                 std::span<const float> levels);

// out[v] = tq_adc_mse(query, codes of vector v, bits, levels), each codes[v] holding
// codes_byte_len(query.size(), bits) bytes. 3- and 4-bit codes are scored one stored vector per lane.
void tq_adc_mse_batch(std::span<const float> query, std::span<const uint8_t* const> codes, uint8_t bits,
                      std::span<const float> levels, float* out);

// out[v] = the sum over i < q.size(), from +0.0 in index order, of q[i] when sign bit i of vector v is set
// and -q[i] otherwise; each signs[v] holds ceil(q.size() / 8) bytes.
void signed_sum_batch(std::span<const float> q, std::span<const uint8_t* const> signs, float* out);

}  // namespace quelmar::simd::tq_adc
