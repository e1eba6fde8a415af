// The supervision of the local VEK node: finding its install folder, starting it when nothing answers,
// the start-up check, the restart asked from the user interface, the watchdog, and the hooks that run
// whenever the node comes up after being down (the factory pushes).
//
//   auto [ok, detail] = vek::ensure_vek_available(s.vek);   // blocking, never throws
//   s.vek.add_came_up_hook("knowledge factory", [&s] { push(s); });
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
#include "services/vek/status.h"

namespace zom::vek {

using json = nlohmann::ordered_json;

// VEK_REPO_PATH ("~" expanded) when set; else ${XDG_DATA_HOME:-~/.local/share}/Olvanor/VEK/app when it
// holds package.json (the shell's first-run install); else ~/Olvanor/Applications/vek. "~" is `home`
// (the context's Paths::home).
std::filesystem::path repo_path(const Environment& env, const std::filesystem::path& home);
// VEK_DATA_DIR when set; else ${XDG_DATA_HOME:-~/.local/share}/Olvanor/VEK/data.
std::filesystem::path node_data_dir(const Environment& env, const std::filesystem::path& home);

struct Attempt {
  bool ok = false;
  std::string detail;
};

// One start attempt (the caller holds the start lock, see with_start_lock): spawns the node and opens
// the starting window ("VEK process spawned"). Fails with "VEK repository not found at <folder>",
// "npm is not available on the system PATH", or the launcher's error.
Attempt attempt_start(Node& node);

// Runs `fn` under the node's start lock (one start decision at a time in its context).
template <class Fn>
auto with_start_lock(Node& node, Fn&& fn) -> decltype(fn());

// The start-up check: probe; when down and installed, one start attempt and a wait of up to
// `startup_timeout` for the node to answer. `stop` is asked between probes (shutdown). Never throws.
std::pair<bool, std::string> ensure_vek_available(Node& node,
                                                  std::chrono::seconds startup_timeout = std::chrono::seconds(20),
                                                  const std::function<bool()>& stop = {});

// POST /api/vek/restart: the status with `action` "already_connected", "blocked" (a foreign process
// holds the port), "failed", "started" or "start_timeout" (after up to `wait`). Never throws.
json restart_vek(Node& node, std::chrono::milliseconds wait = std::chrono::seconds(12));

// One watchdog tick: probes with a cache update and logs when the node went away or came back.
void watchdog_tick(Node& node);

}  // namespace zom::vek

namespace zom::vek {
template <class Fn>
auto with_start_lock(Node& node, Fn&& fn) -> decltype(fn()) {
  std::lock_guard lk(node.start_lock());
  return fn();
}
}  // namespace zom::vek
