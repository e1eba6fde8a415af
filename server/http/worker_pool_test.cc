// The on-demand worker pool: grows while work waits, never past its maximum, runs every job.
#include "http/worker_pool.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::http {
namespace {

// `n` jobs on a pool that each hold their thread until `release` counts down; `done` counts the jobs
// that finished.
struct HeldJobs {
  HeldJobs(WorkerPool& pool, int n) : started(n) {
    for (int i = 0; i < n; ++i) {
      pool.enqueue([this] {
        started.count_down();
        release.wait();
        ++done;
      });
    }
  }
  std::latch started;
  std::latch release{1};
  std::atomic<int> done{0};
};

TEST(WorkerPool, GrowsToTheMaximumAndRunsEveryJob) {
  WorkerPool pool(2, 8);
  EXPECT_EQ(pool.threads(), 2u);
  HeldJobs jobs(pool, 8);
  // Eight jobs that block each other only finish starting if eight threads exist.
  jobs.started.wait();
  EXPECT_EQ(pool.threads(), 8u);
  pool.enqueue([&] { ++jobs.done; });  // waits for a free thread: no ninth thread
  EXPECT_EQ(pool.threads(), 8u);
  jobs.release.count_down();
  testing_support::wait_until([&] { return jobs.done == 9; });
  EXPECT_EQ(jobs.done, 9);
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

// The threads of this process, as the kernel counts them.
int process_threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads beyond the core end once they find no work for the idle time, the idle hook runs once per
// burst of work, only once the extra threads have exited (what they free as they exit is freed
// before the hook hands memory back), and the pool grows again for the next burst.
TEST(WorkerPool, ExtraThreadsEndWhenIdleAndComeBackForWork) {
  std::atomic<int> idle_calls{0};
  const int before = process_threads();
  std::atomic<int> threads_at_idle_call{-1};
  WorkerPoolOptions o;
  o.core = 1;
  o.max = 6;
  o.idle_exit = std::chrono::milliseconds(30);
  o.on_idle = [&] {
    threads_at_idle_call = process_threads();
    ++idle_calls;
  };
  WorkerPool pool(o);
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    HeldJobs jobs(pool, 6);
    jobs.started.wait();
    EXPECT_EQ(pool.threads(), 6u);
    jobs.release.count_down();
    EXPECT_TRUE(testing_support::wait_until([&] { return jobs.done == 6 && pool.threads() == 1; })) << pool.threads();
    EXPECT_TRUE(testing_support::wait_until([&] { return idle_calls >= burst; })) << idle_calls;
    EXPECT_EQ(threads_at_idle_call, before + 1);  // the core thread making the call
    EXPECT_FALSE(pool.saturated());
  }
  // Shutting down while extra threads are on their way out waits for them.
  for (int i = 0; i < 4; ++i) pool.enqueue([] {});
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

// Touches `bytes` of the calling thread's stack and gives the range touched.
__attribute__((noinline)) std::pair<uintptr_t, uintptr_t> touch_stack(size_t bytes) {
  volatile char* deep = static_cast<volatile char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 1024) deep[i] = 1;
  uintptr_t low = reinterpret_cast<uintptr_t>(deep);
  return {low, low + bytes};
}

// Pages of [low, high) in memory (a range no longer mapped has none).
size_t resident_pages(uintptr_t low, uintptr_t high) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  low = (low + page - 1) & ~(page - 1);
  high &= ~(page - 1);
  if (high <= low) return 0;
  std::vector<unsigned char> in((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A worker that served a deep request and then waited idle gives those stack pages back, whether it
// stays (the core) or ends; pages it still uses stay.
TEST(WorkerPool, IdleWorkersGiveBackTheStackTheirWorkTouched) {
  WorkerPoolOptions o;
  o.core = 1;
  o.max = 1;
  o.idle_exit = std::chrono::milliseconds(30);
  WorkerPool pool(o);
  std::atomic<uintptr_t> low{0}, high{0};
  std::atomic<size_t> touched{0};
  pool.enqueue([&] {
    auto [l, h] = touch_stack(1024 * 1024);
    low = l;
    high = l + 512 * 1024;  // the deeper half: far below the waiting worker's frame
    touched = resident_pages(low, high);
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return touched.load() > 0; }));
  EXPECT_GE(touched.load(), 100u);
  EXPECT_TRUE(testing_support::wait_until([&] { return resident_pages(low, high) == 0; })) << resident_pages(low, high);
  // The worker still serves.
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  EXPECT_TRUE(testing_support::wait_until([&] { return ran.load(); }));
}

}  // namespace
}  // namespace zom::http
