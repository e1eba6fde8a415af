#include "http/worker_pool.h"

namespace zom::http {

namespace {

WorkerPoolOptions sized(size_t initial, size_t max) {
  WorkerPoolOptions o;
  o.core = initial;
  o.max = max;
  return o;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  auto& o = const_cast<WorkerPoolOptions&>(options_);
  if (o.max < 1) o.max = 1;
  if (o.core > o.max) o.core = o.max;
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < options_.core; ++i) spawn_locked();
}

WorkerPool::WorkerPool(size_t initial, size_t max) : WorkerPool(sized(initial, max)) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every waiting job needs a waiting thread; start one more when they run short.
    if (jobs_.size() > idle_ && threads_.size() < options_.max) spawn_locked();
    saturated_.store(jobs_.size() > idle_ && threads_.size() >= options_.max, std::memory_order_relaxed);
  }
  cv_.notify_one();
}

void WorkerPool::shutdown() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_ && threads_.empty() && ending_ == 0) return;
    shutdown_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::unique_lock<std::mutex> lock(mu_);
  gone_.wait(lock, [&] { return ending_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

bool WorkerPool::saturated() const { return saturated_.load(std::memory_order_relaxed); }

void WorkerPool::spawn_locked() {
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { run(self); });
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    bool work = cv_.wait_for(lock, options_.idle_exit, [&] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (shutdown_ && jobs_.empty()) return;  // shutting down with nothing left to do
    if (!work) {
      bool idle_call = worked_.exchange(false) && options_.on_idle;
      bool ends = threads_.size() > options_.core;
      if (ends) {
        // An extra thread with nothing to do ends; shutdown waits for it through ending_.
        self->detach();
        threads_.erase(self);
        ++ending_;
      }
      if (idle_call) {
        lock.unlock();
        options_.on_idle();
        lock.lock();
      }
      if (!ends) continue;
      --ending_;
      gone_.notify_all();
      return;  // touches nothing of the pool after the lock is let go
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    saturated_.store(jobs_.size() > idle_ && threads_.size() >= options_.max, std::memory_order_relaxed);
    lock.unlock();
    fn();
    worked_.store(true, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace zom::http
