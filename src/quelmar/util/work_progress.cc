/*
 * Keeps a process-wide record of long-running steps. A mutex-guarded ring holds the last 32 steps
 * by generation, and one atomic counter counts the running step. begin_step and end_steps close
 * the running step by copying the counter into its slot, then open the next generation and reset
 * the counter. advance_step touches only the atomic, so workers never lock. Readers lock and fill
 * in the live count for the running step.
 */
#include "quelmar/util/work_progress.h"

#include <array>
#include <atomic>
#include <mutex>

namespace quelmar::util {

namespace {

constexpr size_t kKept = 32;

struct Steps {
  std::mutex mutex;
  std::array<StepProgress, kKept> ring;  // ring[g % kKept] is the step of generation g
  uint64_t generation = 0;
};

Steps& steps() {
  // A function-local static is constructed on first use in a thread-safe way.
  static Steps s;
  return s;
}

std::atomic<uint64_t> g_done{0};

// The running step keeps its count in g_done; it is written into its slot when the step ends.
void close_current(Steps& s) {
  StepProgress& current = s.ring[s.generation % kKept];
  if (current.step != nullptr) current.done = g_done.load(std::memory_order_relaxed);
}

void open_next(Steps& s, const char* step, uint64_t total, const char* unit) {
  close_current(s);
  ++s.generation;
  // Slot reuse overwrites the step from 32 generations earlier.
  s.ring[s.generation % kKept] = StepProgress{step, unit, 0, total, s.generation};
  g_done.store(0, std::memory_order_relaxed);
}

}  // namespace

void begin_step(const char* step, uint64_t total, const char* unit) {
  Steps& s = steps();
  std::lock_guard<std::mutex> lock(s.mutex);
  open_next(s, step, total, unit);
}

void advance_step(uint64_t n) { g_done.fetch_add(n, std::memory_order_relaxed); }

void end_steps() {
  Steps& s = steps();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A null step still takes a new generation, so the last real step's final count is kept in its
  // slot.
  open_next(s, nullptr, 0, "");
}

StepProgress current_step() {
  Steps& s = steps();
  std::lock_guard<std::mutex> lock(s.mutex);
  StepProgress p = s.ring[s.generation % kKept];
  p.generation = s.generation;
  if (p.step != nullptr) p.done = g_done.load(std::memory_order_relaxed);
  return p;
}

std::optional<StepProgress> step_at(uint64_t generation) {
  Steps& s = steps();
  std::lock_guard<std::mutex> lock(s.mutex);
  // For example, with the current generation at 40, generation 8 is 32 behind and its slot now
  // holds 40, so it is absent; generation 9 is still held.
  if (generation > s.generation || s.generation - generation >= kKept) return std::nullopt;
  StepProgress p = s.ring[generation % kKept];
  // Only the running step reads the live counter; older steps report the count stored when they
  // closed.
  if (generation == s.generation && p.step != nullptr) p.done = g_done.load(std::memory_order_relaxed);
  return p;
}

}  // namespace quelmar::util
