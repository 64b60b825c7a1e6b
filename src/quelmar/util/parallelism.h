#pragma once

#include <cstddef>

namespace quelmar::util {

// Hardware threads reported by the system, clamped to 1..32; 4 when the system cannot tell.
size_t machine_parallelism();

}  // namespace quelmar::util
