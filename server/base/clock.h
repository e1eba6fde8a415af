// The backend's two clocks, read through one object so that tests can move time instead of waiting:
// the wall clock (dates, stamps written to disk, names that outlive the process) and the monotonic
// clock (time limits, intervals, "how long since"). The monotonic clock restarts at boot; never write
// it to disk or into a name another process or a later boot reads.
#pragma once

#include <chrono>
#include <mutex>

namespace zom {

class Clock {
 public:
  using Wall = std::chrono::system_clock;
  using Monotonic = std::chrono::steady_clock;

  virtual ~Clock() = default;
  virtual Wall::time_point wall() const = 0;
  virtual Monotonic::time_point monotonic() const = 0;

  // The system's clocks (stateless; shared by every context that is not handed a clock of its own).
  static const Clock& system();
};

// A clock a test sets and moves; both readings move together. Starts at the system's wall time and at
// `monotonic_at` on the monotonic clock (a few minutes fakes a freshly booted machine).
class TestClock : public Clock {
 public:
  explicit TestClock(Monotonic::duration monotonic_at = std::chrono::hours(24));
  TestClock(Wall::time_point wall_at, Monotonic::duration monotonic_at);

  Wall::time_point wall() const override;
  Monotonic::time_point monotonic() const override;

  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mu_;
  Wall::time_point wall_;
  Monotonic::time_point monotonic_;
};

}  // namespace zom
