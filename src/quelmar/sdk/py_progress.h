// Progress of long calls, shown through quelmar._progress: a bar with rate and ETA on a terminal, plain
// lines otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quelmar::sdk {

// Does nothing unless `enabled` is true.
class Progress {
 public:
  Progress(nanobind::handle enabled, const char* what, uint64_t total, const char* unit = "rows") {
    if (enabled.is_none() || enabled.ptr() == Py_False) return;
    bar_ = nanobind::module_::import_("quelmar._progress").attr("bar")(enabled, what, total, unit);
  }
  void update(uint64_t n) {
    if (bar_.is_valid()) bar_.attr("update")(n);
  }
  ~Progress() {
    if (!bar_.is_valid()) return;
    nanobind::error_scope keep;  // closing must not replace an exception in flight
    try {
      bar_.attr("close")();
    } catch (const nanobind::python_error&) {
    }
  }

 private:
  nanobind::object bar_;
};

}  // namespace quelmar::sdk
