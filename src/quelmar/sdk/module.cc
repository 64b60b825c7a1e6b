#include <nanobind/nanobind.h>

#include "quelmar/sdk/py_database.h"

namespace nb = nanobind;

NB_MODULE(_quelmar_sdk, m) {
  m.doc() = "quelmar: an embedded hybrid-retrieval database";
  m.attr("__version__") = QUELMAR_VERSION;
  quelmar::sdk::register_database(m);
  quelmar::sdk::register_table(m);
  quelmar::sdk::register_results(m);
}
