// A remote read bounded in time, for routes that must answer even when a server is slow or silent.
//
// The work runs on a thread of its own. Past the limit the caller goes on without it; the thread
// finishes in its own time and its late result is dropped. The work must therefore own everything
// it touches (capture by value): the request that started it may be long answered. The limit is
// counted on a clock (the context's, s.clock), so a test moves time instead of waiting for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"

namespace zom::remote {

// How often a wait looks at its clock again: a clock a test moves wakes no one by itself.
inline constexpr std::chrono::milliseconds kClockLookInterval{50};

// The work's result, or none when it did not finish within `limit` on `clock`'s monotonic time, or threw.
template <class T>
std::optional<T> call_within(const Clock& clock, std::chrono::milliseconds limit, std::function<T()> work) {
  const Clock::Monotonic::time_point deadline = clock.monotonic() + limit;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      value = work();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = std::move(value);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  while (!shared->done) {
    const auto left = deadline - clock.monotonic();
    if (left <= Clock::Monotonic::duration::zero()) return std::nullopt;
    shared->cv.wait_for(lock, std::min<Clock::Monotonic::duration>(left, kClockLookInterval));
  }
  return std::move(shared->result);
}

// The same on the system's clock.
template <class T>
std::optional<T> call_within(std::chrono::milliseconds limit, std::function<T()> work) {
  return call_within<T>(Clock::system(), limit, std::move(work));
}

}  // namespace zom::remote
