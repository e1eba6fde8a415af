// A remote read bounded in time, for routes that must answer even when a server is slow or silent.
//
// The work runs on a thread of its own. Past the limit the caller goes on without it; the thread
// finishes in its own time and its late result is dropped. The work must therefore own everything
// it touches (capture by value): the request that started it may be long answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zom::remote {

// The work's result, or none when it did not finish within `limit` or threw.
template <class T>
std::optional<T> call_within(std::chrono::milliseconds limit, std::function<T()> work) {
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
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace zom::remote
