#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_quelmar_sdk, m) {
  m.doc() = "quelmar engine";
  m.attr("__version__") = QUELMAR_VERSION;
}
