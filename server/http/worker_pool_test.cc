// The on-demand worker pool: grows while work waits, never past its maximum, runs every job.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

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

}  // namespace
}  // namespace zom::http
