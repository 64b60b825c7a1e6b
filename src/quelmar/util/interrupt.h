// A request to stop long work at its next batch boundary. The binding sets it from a signal handler
// (Ctrl-C) while a long call runs without the interpreter lock; the work checks it between batches and
// fails with kInterruptedMessage, leaving what it finished committed.
#pragma once

namespace quelmar::util {

inline constexpr const char* kInterruptedMessage = "interrupted";

// Safe to call from a signal handler.
void request_interrupt();
bool interrupt_requested();
void clear_interrupt();

}  // namespace quelmar::util
