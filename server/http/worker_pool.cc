#include "http/worker_pool.h"

namespace zom::http {

WorkerPool::WorkerPool(size_t initial, size_t max) : max_(max < 1 ? 1 : max) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < initial && threads_.size() < max_; ++i) spawn_locked();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every waiting job needs a waiting thread; start one more when they run short.
    if (jobs_.size() > idle_ && threads_.size() < max_) spawn_locked();
  }
  cv_.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_ && threads_.empty()) return;
    shutdown_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

bool WorkerPool::saturated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() > idle_ && threads_.size() >= max_;
}

void WorkerPool::spawn_locked() {
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // shutting down with nothing left to do
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
  }
}

}  // namespace zom::http
