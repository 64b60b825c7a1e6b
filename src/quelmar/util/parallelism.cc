/*
 * std::thread::hardware_concurrency reports 0 when unknown; otherwise the count is clamped, so 64
 * threads give 32.
 */
#include "quelmar/util/parallelism.h"

#include <algorithm>
#include <thread>

namespace quelmar::util {

size_t machine_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return std::clamp<size_t>(n, 1, 32);
}

}  // namespace quelmar::util
