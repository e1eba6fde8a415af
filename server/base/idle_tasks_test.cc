#include "base/idle_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace zom::idle_tasks {
namespace {

TEST(IdleTasks, RunUntilRemovedAThrowSkipsOnlyItsTaskAndRemoveWaitsForARun) {
  int a = 0, b = 0;
  int owner_a = 0, owner_b = 0, owner_c = 0;
  add(&owner_a, [&] { ++a; });
  add(&owner_b, [&] { ++b; });
  add(&owner_c, [] { throw std::runtime_error("broken cache"); });
  run_all();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  add(&owner_a, [&] { a += 10; });  // replaces the first task of owner_a
  remove(&owner_b);
  remove(&owner_c);
  run_all();
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 1);

  // A task that is running holds back the removal of its owner until it ends.
  std::latch running(1), release(1);
  std::atomic<bool> finished{false};
  add(&owner_b, [&] {
    running.count_down();
    release.wait();
    finished = true;
  });
  std::thread runner([] { run_all(); });
  running.wait();
  std::thread remover([&] {
    remove(&owner_b);
    EXPECT_TRUE(finished.load());
  });
  release.count_down();
  remover.join();
  runner.join();
  remove(&owner_a);
}

}  // namespace
}  // namespace zom::idle_tasks
