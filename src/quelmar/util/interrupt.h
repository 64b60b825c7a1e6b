// A request to stop long work at its next batch boundary. The binding sets it from a signal handler
// (Ctrl-C) while a long call runs without the interpreter lock; the work checks it between batches and
// fails with interrupted_error(), leaving what it finished committed.
#pragma once

#include "quelmar/util/status.h"

namespace quelmar::util {

inline constexpr const char* kInterruptedMessage = "interrupted";
// The error of work stopped by request: its kind tells callers, not its text.
inline Error interrupted_error() { return Error(kInterruptedMessage, ErrorCode::kInterrupted); }

// Safe to call from a signal handler.
void request_interrupt();
bool interrupt_requested();
void clear_interrupt();

}  // namespace quelmar::util
