// The on-demand worker pool: grows while work waits, never past its maximum, runs every job.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace zom::http {
namespace {

TEST(WorkerPool, GrowsToTheMaximumAndRunsEveryJob) {
  WorkerPool pool(2, 8);
  EXPECT_EQ(pool.threads(), 2u);
  std::latch started(8);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.enqueue([&] {
      started.count_down();
      release.wait();
      ++done;
    });
  }
  // Eight jobs that block each other only finish starting if eight threads exist.
  started.wait();
  EXPECT_EQ(pool.threads(), 8u);
  pool.enqueue([&] { ++done; });  // waits for a free thread: no ninth thread
  EXPECT_EQ(pool.threads(), 8u);
  release.count_down();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < 9 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done, 9);
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

// Waits (polling) until `done` holds; false when a generous bound passes first.
template <typename F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Threads beyond the core end once they find no work for the idle time, the idle hook runs once per
// burst of work, and the pool grows again for the next burst.
TEST(WorkerPool, ExtraThreadsEndWhenIdleAndComeBackForWork) {
  std::atomic<int> idle_calls{0};
  WorkerPoolOptions o;
  o.core = 1;
  o.max = 6;
  o.idle_exit = std::chrono::milliseconds(30);
  o.on_idle = [&] { ++idle_calls; };
  WorkerPool pool(o);
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    std::latch started(6);
    std::latch release(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) {
      pool.enqueue([&] {
        started.count_down();
        release.wait();
        ++done;
      });
    }
    started.wait();
    EXPECT_EQ(pool.threads(), 6u);
    release.count_down();
    EXPECT_TRUE(eventually([&] { return done == 6 && pool.threads() == 1; })) << pool.threads();
    EXPECT_TRUE(eventually([&] { return idle_calls >= burst; })) << idle_calls;
    EXPECT_FALSE(pool.saturated());
  }
  // Shutting down while extra threads are on their way out waits for them.
  for (int i = 0; i < 4; ++i) pool.enqueue([] {});
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace zom::http
