// Progress of the long steps the engine runs (an index build's phases and the graph builds inside them),
// for a watcher on another thread: the binding shows a bar per step. One run of steps at a time per
// process. Counting is one atomic add, so the working threads never wait for the watcher.
#pragma once

#include <cstdint>
#include <optional>

namespace quelmar::util {

struct StepProgress {
  const char* step = nullptr;  // nullptr: no step runs
  const char* unit = "";
  uint64_t done = 0;
  uint64_t total = 0;       // 0: unknown
  uint64_t generation = 0;  // grows with every step begun (and with end_steps)
};

// `step` names what runs in words a user reads ("vector graphs"), `unit` what `total` counts; both must
// outlive the run (literals). Beginning a step ends the one before.
void begin_step(const char* step, uint64_t total, const char* unit);
void advance_step(uint64_t n);
void end_steps();
StepProgress current_step();
// The step begun as `generation`, with its final count once it has ended; absent when it is older than
// the last few (a watcher that looks every 0.1 s still sees every step, also the short ones).
std::optional<StepProgress> step_at(uint64_t generation);

}  // namespace quelmar::util
