// Work for the moment the backend goes idle after serving: caches that finished work filled give
// their memory back. The HTTP server runs the tasks when its workers find nothing more to do.
#pragma once

#include <functional>

namespace zom::idle_tasks {

// Adds `task` under `owner` (an address only its owner uses, such as `this`); a second add under
// the same owner replaces the first.
void add(const void* owner, std::function<void()> task);
// Takes the owner's task out; waits for a run of it in progress, so the owner may go right after.
void remove(const void* owner);
// Runs every task, one after another; a task that throws is skipped.
void run_all();
// Runs every task, then hands what the process freed in the allocator's arenas back to the system:
// once the workers go idle, and once start-up is through.
void give_back();

}  // namespace zom::idle_tasks
