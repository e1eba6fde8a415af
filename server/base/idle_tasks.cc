/*
 * Keeps one process-wide map from owner address to task behind a single mutex, which adding,
 * removing and running all take.
 */
#include "base/idle_tasks.h"

#include <malloc.h>

#include <map>
#include <mutex>

namespace zom::idle_tasks {

namespace {

struct Registry {
  std::mutex mu;  // held while the tasks run: remove() waits for a run to end
  std::map<const void*, std::function<void()>> tasks;
};

// Never deleted, so an owner destroyed during static teardown can still call remove().
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void add(const void* owner, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().tasks[owner] = std::move(task);
}

void remove(const void* owner) {
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().tasks.erase(owner);
}

// The mutex is not recursive: a task that calls add() or remove() on this thread would deadlock.
void run_all() {
  std::lock_guard<std::mutex> lock(registry().mu);
  for (auto& [owner, task] : registry().tasks) {
    try {
      task();
    } catch (...) {
    }
  }
}

void give_back() {
  run_all();
  ::malloc_trim(0);
}

}  // namespace zom::idle_tasks
