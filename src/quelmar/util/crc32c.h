// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the checksum of log records. Uses the SSE4.2
// instruction where the CPU has it; the same value either way.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelmar::util {

// The checksum of `bytes`, continuing from `crc` (0 for a fresh start).
uint32_t crc32c(std::string_view bytes, uint32_t crc = 0);

}  // namespace quelmar::util
