// The HTTP worker pool: starts small and adds threads on demand up to a maximum.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zom::http {

// Workers serve one request at a time (connections waiting for a request hold none), but every open
// event stream holds one for its whole life, so the maximum is large; starting the threads only when
// work needs them keeps start-up quick and an idle backend small.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t initial, size_t max);
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  size_t threads() const;
  // Work is waiting and no thread is free to take it, nor may one be started.
  bool saturated() const;

 private:
  void spawn_locked();
  void run();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace zom::http
