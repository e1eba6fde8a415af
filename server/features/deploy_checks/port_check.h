// The app-port check before a deploy: is the chosen port (8000-8999) free on the server, held by this
// very app (a redeploy), or taken by something else (then the next free port is suggested)?
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/remote/ssh_executor.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

inline constexpr int kZomPortMin = 8000;
inline constexpr int kZomPortMax = 8999;

// The answer: {status "ok", requested_port, suggested_port, port_changed, in_use,
// same_service_redeploy, listener_summary, conflict_detail, conflicting_units, process_evidence,
// message}, or {status "error", error}. At most three SSH calls on one connection (listeners, the unit
// files, the listening process); none for a port outside the range. Never throws. A blank service
// name counts as "zom-app". The connection is opened through `ssh` (the context's, s.remote).
json check_zom_port_remote(const remote::Executor& ssh, const remote::SSHCredentials& creds, int port,
                           const std::string& service_name);

// ---- The pieces, pure -----------------------------------------------------------------------------

// Ports of the LISTEN lines of `ss -ltn` output.
std::set<int> listener_ports(const std::string& ss_output);
// The first LISTEN line for the port, cut to 600 characters.
std::optional<std::string> listener_line(const std::string& ss_output, int port);
// Unit name -> configured port, in listing order, from the marked unit files (units without a port
// left out): `--port N` of the text, else Environment=PORT=N (plain, double- or single-quoted).
std::vector<std::pair<std::string, int>> unit_ports(const std::string& marked_files);
// The unit is the service's own: equal ignoring case, or after removing every run of "-", "_" and
// white space from both (lower case).
bool same_service(const std::string& unit, const std::string& service);
// The listener line names a framework app server (or its runtime on 127.0.0.1), or a Node.js process.
bool looks_like_app_server(const std::string& line);
// The first port after `requested` not in `taken`, up to 8999, then from 8000; none when all are taken.
std::optional<int> next_free_port(int requested, const std::set<int>& taken);
// {pid, process_name, command, cwd} from the process-details output (empty parts null).
json process_evidence_of(long long pid, const std::string& output);

}  // namespace zom::deploy
