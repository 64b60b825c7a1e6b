// Progress of long calls, shown through quelmar._progress: a bar with rate and ETA on a terminal, plain
// lines otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <csignal>
#include <cstdint>

#include "quelmar/util/interrupt.h"

namespace quelmar::sdk {

// Does nothing unless `enabled` is true. Every method needs the interpreter lock.
class Progress {
 public:
  // Without `what` no bar shows until start() names the first step.
  Progress(nanobind::handle enabled, const char* what, uint64_t total, const char* unit = "rows") {
    if (enabled.is_none() || enabled.ptr() == Py_False) return;
    enabled_ = nanobind::borrow(enabled);
    module_ = nanobind::module_::import_("quelmar._progress");
    if (what != nullptr) bar_ = module_.attr("bar")(enabled, what, total, unit);
  }
  bool enabled() const { return enabled_.is_valid(); }
  // Closes the bar of the step before and shows one for the next step; never raises.
  void start(const char* what, uint64_t total, const char* unit) noexcept {
    if (!enabled_.is_valid()) return;
    nanobind::error_scope keep;
    try {
      close();
      bar_ = module_.attr("bar")(enabled_, what, total, unit);
    } catch (...) {
    }
  }
  void update(uint64_t n) {
    if (bar_.is_valid()) bar_.attr("update")(n);
  }
  // The bar closes as stopped, not done.
  void mark_stopped() noexcept {
    if (!bar_.is_valid()) return;
    nanobind::error_scope keep;
    try {
      bar_.attr("stopped") = true;
    } catch (...) {
    }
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
    nanobind::error_scope keep;  // closing must not replace an exception in flight
    try {
      close();
    } catch (...) {
    }
  }

 private:
  void close() {
    if (!bar_.is_valid()) return;
    nanobind::object bar = std::move(bar_);
    bar.attr("close")();
  }

  nanobind::object enabled_;
  nanobind::object module_;
  nanobind::object bar_;
};

// While a long call runs, Ctrl-C asks the engine to stop at its next batch boundary: the interpreter
// would see the signal only once the call returned. The interpreter's handler is back afterwards.
class CtrlCStopsEngine {
 public:
  CtrlCStopsEngine() {
    util::clear_interrupt();
    struct sigaction sa = {};
    sa.sa_handler = [](int) { util::request_interrupt(); };
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
  }
  ~CtrlCStopsEngine() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    util::clear_interrupt();
  }
  CtrlCStopsEngine(const CtrlCStopsEngine&) = delete;
  CtrlCStopsEngine& operator=(const CtrlCStopsEngine&) = delete;
  bool interrupted() const { return util::interrupt_requested(); }

 private:
  struct sigaction previous_ = {};
  bool installed_ = false;
};

}  // namespace quelmar::sdk
