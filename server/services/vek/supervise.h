// The supervision of the local VEK node: finding its install folder, starting it when nothing answers,
// the start-up check, the restart asked from the user interface, the watchdog, and the hooks that run
// whenever the node comes up after being down (the factory pushes).
//
//   auto [ok, detail] = vek::ensure_vek_available(s.env);   // blocking, never throws
//   vek::add_came_up_hook("knowledge factory", [](const Environment& env) { push(env); });
//
// It never kills, replaces or restarts a process that holds the node's port, and never stops a node it
// started: the node outlives the backend. The node is started as `npm run dev` (or `node <main>` when
// npm is missing) in a session of its own, its output appended to vek-sidecar.log in the log folder,
// with the backend's environment less the backend's secrets.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/environment.h"

namespace zom::vek {

using json = nlohmann::ordered_json;

// VEK_REPO_PATH ("~" expanded) when set; else ${XDG_DATA_HOME:-~/.local/share}/Olvanor/VEK/app when it
// holds package.json (the shell's first-run install); else ~/Olvanor/Applications/vek.
std::filesystem::path repo_path(const Environment& env);
// VEK_DATA_DIR when set; else ${XDG_DATA_HOME:-~/.local/share}/Olvanor/VEK/data.
std::filesystem::path node_data_dir(const Environment& env);

struct Attempt {
  bool ok = false;
  std::string detail;
};

// One start attempt (the caller holds the start lock, see with_start_lock): spawns the node and opens
// the starting window ("VEK process spawned"). Fails with "VEK repository not found at <folder>",
// "npm is not available on the system PATH", or the launcher's error.
Attempt attempt_start(const Environment& env);

// Runs `fn` under the process-wide start lock (one start decision at a time).
template <class Fn>
auto with_start_lock(Fn&& fn) -> decltype(fn());
std::mutex& start_lock();

// The start-up check: probe; when down and installed, one start attempt and a wait of up to
// `startup_timeout` for the node to answer. `stop` is asked between probes (shutdown). Never throws.
std::pair<bool, std::string> ensure_vek_available(const Environment& env,
                                                  std::chrono::seconds startup_timeout = std::chrono::seconds(20),
                                                  const std::function<bool()>& stop = {});

// POST /api/vek/restart: the status with `action` "already_connected", "blocked" (a foreign process
// holds the port), "failed", "started" or "start_timeout" (after up to `wait`). Never throws.
json restart_vek(const Environment& env, std::chrono::milliseconds wait = std::chrono::seconds(12));

// One watchdog tick: probes with a cache update and logs when the node went away or came back.
void watchdog_tick(const Environment& env);

// Hooks run when the node comes up after being down, and once by the start-up thread before its check.
// A hook of a name already added replaces it. Each runs on the supervision thread; a throw is logged.
void add_came_up_hook(const std::string& name, std::function<void(const Environment&)> hook);
void run_came_up_hooks(const Environment& env);

}  // namespace zom::vek

namespace zom::vek {
template <class Fn>
auto with_start_lock(Fn&& fn) -> decltype(fn()) {
  std::lock_guard lk(start_lock());
  return fn();
}
}  // namespace zom::vek
