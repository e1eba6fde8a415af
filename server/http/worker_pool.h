// The HTTP worker pool: starts small, adds threads on demand up to a maximum, and lets the extra
// ones go again once they sit idle.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zom::http {

struct WorkerPoolOptions {
  size_t core = 4;  // threads kept however idle; started with the pool
  size_t max = 64;  // threads at most
  // An extra thread (beyond `core`) that found no work for this long ends; any thread that served
  // work and then waits this long gives back the stack pages below its frame.
  std::chrono::milliseconds idle_exit = std::chrono::seconds(10);
  // Called once after work, by a core thread, once the pool has waited `idle_exit` without any and
  // the extra threads have exited (the server hands the memory the finished work freed back to the
  // system here).
  std::function<void()> on_idle;
};

// Workers serve one request at a time (connections waiting for a request hold none), but every open
// event stream holds one for its whole life, so the maximum is large; starting the threads only when
// work needs them, and ending them when it is gone, keeps start-up quick and an idle backend small.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  WorkerPool(size_t initial, size_t max);
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  size_t threads() const;
  // Work is waiting and no thread is free to take it, nor may one be started. Takes no lock.
  bool saturated() const;

 private:
  void spawn_locked();
  void run(std::list<std::thread>::iterator self);

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;  // extra threads that ended (or are ending), not joined yet
  std::condition_variable gone_;     // an idle call is through
  size_t idle_calling_ = 0;          // threads making the idle call (they join finished threads)
  bool idle_due_ = false;            // work ran and the pool went idle: the idle call is to be made
  size_t idle_ = 0;
  bool shutdown_ = false;
  std::atomic<bool> saturated_{false};  // kept up to date under mu_
  std::atomic<bool> worked_{false};     // work ran since on_idle was last called
};

}  // namespace zom::http
