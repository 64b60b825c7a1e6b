// Any bytes as "tombstones.bin": reading returns nothing or a set, and the set written again reads back
// equal.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "quelmar/storage/tombstones.h"

using namespace quelmar::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ids = tombstones_from_text(quelmar::fuzz::as_text(data, size));
  if (!ids) return 0;
  const auto back = tombstones_from_text(tombstones_to_text(*ids));
  FUZZ_CHECK(back.has_value() && *back == *ids);
  return 0;
}
