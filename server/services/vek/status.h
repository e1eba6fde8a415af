// The backend's view of the local VEK node: the `/health` probe over a plain TCP connection, the
// process-wide health cache, and the status object that the dashboard and the VEK routes show.
//
//   json st = vek::status(s.env);   // probes, updates the cache, never throws
//   st["state"]                // "connected", "starting", "conflict" or "offline"
//
// The node's address is VEK_BASE_URL as read at start-up (else http://127.0.0.1:3100). Every socket
// step of the probe has a 1 s limit, so a status answers within about a second when the node is down.
// Starting the node belongs to its supervision (supervise.h), which opens the starting window and
// notes the process it spawned here.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/environment.h"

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

// The health cache: last known health, the explanation shown while offline, the starting window.
bool is_known_healthy();
std::string status_detail();

// A live request reached the node: healthy, "VEK reachable (confirmed by live request)", window closed.
void mark_vek_reachable();
// A live request found no node: unhealthy with `detail`, window closed.
void mark_vek_unreachable(const std::string& detail = "VEK request failed");
// A probe's result: with a payload healthy ("VEK local node is healthy" unless `detail` is given) and
// the window closed; without, unhealthy, keeping the last explanation of a node already down unless
// `detail` is given ("VEK is not reachable" when it was healthy or never checked).
void update_cache(bool healthy, const std::optional<std::string>& detail = std::nullopt);
// Opens the starting window for `seconds` from now (never shortening it) with `detail`.
void mark_starting(std::chrono::seconds seconds = std::chrono::seconds(15),
                   const std::string& detail = "VEK is starting");
void close_starting_window();
bool starting_window_open();

// The node process this backend spawned, while it runs (reaped once it ended); -1 when none.
pid_t spawned_pid();
void set_spawned_pid(pid_t pid);

// Came-up events: the cache turned healthy after it had been seen down (a probe or a live request
// failed first), not at the first check of the process. Waits up to `limit` for one and takes it.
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
json status(const Environment& env);

// Puts the cache back as a new process starts it (tests).
void reset_cache_for_testing();

}  // namespace zom::vek
