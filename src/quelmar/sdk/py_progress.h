// Progress of long calls, shown through quelmar._progress: a bar with rate and ETA on a terminal, plain
// lines otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quelmar::sdk {

// Does nothing unless `enabled` is true. Every method needs the interpreter lock.
class Progress {
 public:
  Progress(nanobind::handle enabled, const char* what, uint64_t total, const char* unit = "rows") {
    if (enabled.is_none() || enabled.ptr() == Py_False) return;
    module_ = nanobind::module_::import_("quelmar._progress");
    bar_ = module_.attr("bar")(enabled, what, total, unit);
  }
  bool enabled() const { return bar_.is_valid(); }
  void update(uint64_t n) {
    if (bar_.is_valid()) bar_.attr("update")(n);
  }
  // Moves the bar to `done` of `total`; never raises (it runs beside native work).
  void set(uint64_t done, uint64_t total) noexcept {
    if (!bar_.is_valid()) return;
    nanobind::error_scope keep;
    try {
      module_.attr("update_to")(bar_, done, total);
    } catch (...) {
    }
  }
  ~Progress() {
    if (!bar_.is_valid()) return;
    nanobind::error_scope keep;  // closing must not replace an exception in flight
    try {
      bar_.attr("close")();
    } catch (...) {
    }
  }

 private:
  nanobind::object module_;
  nanobind::object bar_;
};

}  // namespace quelmar::sdk
