/*
 * Checks that a two-thread TBB `task_arena` reports concurrency 2, runs every index of a
 * `parallel_for` over 0 to 99999, and uses at most two distinct threads. The sum expected is
 * 100000 * 99999 / 2 = 4999950000.
 */
#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace quelmar {
namespace {

TEST(TbbArenaTest, TwoThreadArenaRunsAllWork) {
  tbb::task_arena arena(2);
  EXPECT_EQ(arena.max_concurrency(), 2);
  std::atomic<uint64_t> sum{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, 100000), [&](const tbb::blocked_range<uint64_t>& r) {
      uint64_t local = 0;
      for (uint64_t i = r.begin(); i != r.end(); ++i) local += i;
      sum += local;
      // The set is shared by all chunks, so inserts are guarded by the mutex; the sum is atomic
      // instead.
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    });
  });
  EXPECT_EQ(sum.load(), 100000ull * 99999ull / 2);
  EXPECT_LE(threads.size(), 2u);
}

}  // namespace
}  // namespace quelmar
