// The backend's view of the local VEK node: the `/health` probe over a plain TCP connection, the
// process-wide health cache, and the status object that the dashboard and the VEK routes show.
//
//   json st = vek::status(s.env);   // probes, updates the cache, never throws
//   st["state"]                // "connected", "conflict" or "offline"
//
// The node's address is VEK_BASE_URL as read at start-up (else http://127.0.0.1:3100). Every socket
// step of the probe has a 1 s limit, so a status answers within about a second when the node is down.
// Starting the node (and the "starting" state that goes with it) belongs to the node's supervision.
#pragma once

#include <nlohmann/json.hpp>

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

// The health cache: last known health and the explanation shown while offline.
bool is_known_healthy();
std::string status_detail();

// Probes (updating the cache) and answers the status object, fields in this order:
//   connected: state, baseUrl, pid, detail (the version warning, else "VEK local node is healthy"),
//              health, versionWarning
//   conflict:  state, baseUrl, pid, detail "The VEK port is occupied by a process that is not VEK"
//              (something accepts a connection on the node's port within 0.75 s)
//   offline:   state, baseUrl, pid, detail (the cache's)
// `pid` is null: this backend has not started the node. Never throws.
json status(const Environment& env);

// Puts the cache back as a new process starts it (tests).
void reset_cache_for_testing();

}  // namespace zom::vek
