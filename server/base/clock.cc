/*
 * Supplies the system clock object and a clock that moves only when told to. TestClock keeps both
 * readings under one mutex, so advance moves them as one step while other threads read. Two
 * separate reads can still fall on either side of an advance.
 */
#include "base/clock.h"

namespace zom {

namespace {
class SystemClock final : public Clock {
 public:
  Wall::time_point wall() const override { return Wall::now(); }
  Monotonic::time_point monotonic() const override { return Monotonic::now(); }
};
}  // namespace

const Clock& Clock::system() {
  // Built on first use, and C++ makes that initialisation thread-safe.
  static const SystemClock clock;
  return clock;
}

TestClock::TestClock(Monotonic::duration monotonic_at) : TestClock(Wall::now(), monotonic_at) {}

TestClock::TestClock(Wall::time_point wall_at, Monotonic::duration monotonic_at)
    : wall_(wall_at), monotonic_(Monotonic::time_point(monotonic_at)) {}

Clock::Wall::time_point TestClock::wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::Monotonic::time_point TestClock::monotonic() const {
  std::lock_guard lock(mu_);
  return monotonic_;
}

void TestClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  // The cast cuts off what is finer than the clock's tick: with a microsecond tick, 1500 ns moves
  // it by 1 µs.
  wall_ += std::chrono::duration_cast<Wall::duration>(by);
  monotonic_ += std::chrono::duration_cast<Monotonic::duration>(by);
}

}  // namespace zom
