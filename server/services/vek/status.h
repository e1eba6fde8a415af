// The backend's view of the local VEK node: the `/health` probe over a plain TCP connection, the
// health cache of one context (Services::vek), and the status object that the dashboard and the VEK
// routes show.
//
//   json st = s.vek.status();   // probes, updates the cache, never throws
//   st["state"]                // "connected", "starting", "conflict" or "offline"
//
// The node's address is VEK_BASE_URL as read at start-up (else http://127.0.0.1:3100). Every socket
// step of the probe has a 1 s limit, so a status answers within about a second when the node is down.
// Starting the node belongs to its supervision (supervise.h), which opens the starting window and
// notes the process it spawned here.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "services/host.h"

namespace zom::vek {

using json = nlohmann::ordered_json;

// The node's address as the probe uses it: VEK_BASE_URL (env.vek_base_url), trailing "/" removed (else
// http://127.0.0.1:3100), and the host and port named in it (127.0.0.1 and 3100 when it names none).
struct NodeAddress {
  std::string base_url;
  std::string host;
  int port = 3100;
};
NodeAddress node_address(const Environment& env);

// GET /health on a fresh IPv4 connection: the answer's JSON object when the head is "HTTP/1.x 200"
// and the object's `service` is "vek"; none for any failure (refused, time-out, another status, a
// body that is not such an object).
std::optional<json> probe_health(const NodeAddress& address);

// Whether something accepts a connection at the node's address within 0.75 s (the node, or another
// program on its port); false when nothing listens there.
bool accepts_connections(const NodeAddress& address);

// The warning for a node older than the version this build expects (0.6.2); none for a payload
// without `version`, a version without digits, or one that is not older.
std::optional<std::string> version_warning(const json& health);

// The local node as one context knows it: its settings (the context's environment), the health cache
// (last known health, the explanation shown while offline, the starting window), the node process
// this context spawned, the start lock of its supervision and the hooks run when the node comes up.
// Made with the context and torn down with it: two contexts in one process never share them.
class Node {
 public:
  // `env` (the context's s.env) must outlive the node; `folders`: the context's (s.paths), where the
  // node's local secret (the Library) and the log of a node it starts (the log folder) are;
  // `launcher`: the context's (s.launcher), which starts the node and finds npm and node for it.
  Node(const Environment& env, Paths folders, const ProcessLauncher& launcher = ProcessLauncher::system())
      : env_(env), folders_(std::move(folders)), launcher_(launcher) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const Environment& env() const { return env_; }
  const Paths& folders() const { return folders_; }
  const ProcessLauncher& launcher() const { return launcher_; }
  NodeAddress address() const { return node_address(env_); }

  bool is_known_healthy() const;
  std::string status_detail() const;

  // A live request reached the node: healthy, "VEK reachable (confirmed by live request)", window closed.
  void mark_reachable();
  // A live request found no node: unhealthy with `detail`, window closed.
  void mark_unreachable(const std::string& detail = "VEK request failed");
  // A probe's result: with a payload healthy ("VEK local node is healthy" unless `detail` is given) and
  // the window closed; without, unhealthy, keeping the last explanation of a node already down unless
  // `detail` is given ("VEK is not reachable" when it was healthy or never checked).
  void update_cache(bool healthy, const std::optional<std::string>& detail = std::nullopt);
  // Opens the starting window for `seconds` from now (never shortening it) with `detail`.
  void mark_starting(std::chrono::seconds seconds = std::chrono::seconds(15),
                     const std::string& detail = "VEK is starting");
  void close_starting_window();
  bool starting_window_open() const;

  // The node process this context spawned, while it runs (reaped once it ended); -1 when none.
  pid_t spawned_pid();
  void set_spawned_pid(pid_t pid);

  // Came-up events: the cache turned healthy after it had been seen down (a probe or a live request
  // failed first), not at the first check of the context. Waits up to `limit` for one and takes it.
  bool wait_for_came_up(std::chrono::milliseconds limit);

  // Probes (updating the cache) and answers the status object, fields in this order, first match wins:
  //   connected: state, baseUrl, pid (the spawned process while it runs, else null), detail (the version
  //              warning, else "VEK local node is healthy"), health, versionWarning
  //   starting:  the spawned process still runs (pid), or the starting window is open (pid null);
  //              detail "VEK is starting"
  //   conflict:  state, baseUrl, pid null, detail "The VEK port is occupied by a process that is not VEK"
  //              (something accepts a connection on the node's port within 0.75 s)
  //   offline:   state, baseUrl, pid null, detail (the cache's)
  // Never throws.
  json status();

  // One start decision at a time (supervise.h: with_start_lock).
  std::mutex& start_lock() { return start_mu_; }

  // Hooks run when the node comes up after being down, and once by the start-up thread before its
  // check. A hook of a name already added replaces it. Each runs on the supervision thread; a throw is
  // logged.
  void add_came_up_hook(const std::string& name, std::function<void()> hook);
  void run_came_up_hooks();

 private:
  using Steady = std::chrono::steady_clock;
  void set_health_locked(bool healthy);  // under mu_

  const Environment& env_;
  const Paths folders_;
  const ProcessLauncher& launcher_;
  mutable std::mutex mu_;  // the health cache
  std::condition_variable came_up_cv_;
  bool healthy_ = false;
  std::string detail_ = "VEK has not been checked yet";
  Steady::time_point starting_until_{};
  bool seen_down_ = false;  // a probe or a live request found no node since it was last healthy
  bool came_up_ = false;    // it turned healthy after that, not taken yet
  std::atomic<pid_t> spawned_{-1};
  std::mutex start_mu_;
  std::mutex hooks_mu_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

}  // namespace zom::vek
