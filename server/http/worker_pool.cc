#include "http/worker_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zom::http {

namespace {

// Hands the pages of this thread's stack below the current frame (and a margin for the calls that
// follow) back to the system. A thread keeps every stack page it ever touched, and one that ends
// leaves its stack, pages and all, in glibc's cache of stacks for the next thread: after a burst of
// deep requests that is tens of MB that no idle period gives back.
void release_unused_stack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  int got = ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0 || !base) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t margin = 64 * 1024;
  char here = 0;
  uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  uintptr_t frame = reinterpret_cast<uintptr_t>(&here);
  if (frame < low + margin) return;
  uintptr_t end = (frame - margin) & ~(page - 1);
  if (end > low) ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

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
  if (o.core < 1) o.core = 1;  // a core thread joins the extra threads that ended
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
    if (shutdown_ && threads_.empty() && finished_.empty()) return;
    shutdown_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // Extra threads that ended meanwhile are in finished_ now; an idle call in progress joined its own.
  std::unique_lock<std::mutex> lock(mu_);
  gone_.wait(lock, [&] { return idle_calling_ == 0; });
  std::list<std::thread> finished;
  finished.swap(finished_);
  lock.unlock();
  for (auto& t : finished) t.join();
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
  bool served = false;  // this thread ran a job since its stack was last trimmed
  // The idle call waits for the extra threads to be gone: an ending thread frees its per-thread
  // caches (glibc's among them) only as it exits, after any call made when it stopped waiting.
  auto idle_call_ready = [&] { return idle_due_ && threads_.size() <= options_.core; };
  for (;;) {
    ++idle_;
    bool woken =
        cv_.wait_for(lock, options_.idle_exit, [&] { return shutdown_ || !jobs_.empty() || idle_call_ready(); });
    --idle_;
    if (shutdown_ && jobs_.empty()) return;  // shutting down with nothing left to do
    if (jobs_.empty()) {
      if (served) {
        // Under the lock (a short system call at an idle moment): letting it go here would let work
        // arrive unseen while this thread goes on to decide whether it ends.
        served = false;
        release_unused_stack();
      }
      if (!woken && worked_.exchange(false)) idle_due_ = true;
      if (!woken && threads_.size() > options_.core) {
        // An extra thread with nothing to do ends; a core thread (or shutdown) joins it.
        finished_.splice(finished_.end(), threads_, self);
        if (idle_call_ready()) cv_.notify_all();
        return;  // touches nothing of the pool after the lock is let go
      }
      if (idle_call_ready()) {
        idle_due_ = false;
        ++idle_calling_;
        std::list<std::thread> finished;
        finished.swap(finished_);
        lock.unlock();
        for (auto& t : finished) t.join();
        if (options_.on_idle) options_.on_idle();
        lock.lock();
        // Threads that ended during the call are joined too: an exited thread keeps its stack until then.
        while (!finished_.empty()) {
          finished.clear();
          finished.swap(finished_);
          lock.unlock();
          for (auto& t : finished) t.join();
          lock.lock();
        }
        --idle_calling_;
        gone_.notify_all();
      }
      continue;
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    saturated_.store(jobs_.size() > idle_ && threads_.size() >= options_.max, std::memory_order_relaxed);
    lock.unlock();
    fn();
    served = true;
    worked_.store(true, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace zom::http
