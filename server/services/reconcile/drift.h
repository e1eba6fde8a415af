// What a server should look like and how it differs: the expected state from the newest install
// snapshot of a host and directory, the readings of the host probes, and the drift items with their
// overall status. Pure functions; the engine (engine.h) feeds them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace zom::reconcile {

using json = nlohmann::ordered_json;

// The expected state: install_dir, frontend_port, open_url, version, build_id, compose_services,
// domains, source ("snapshot" or "request_only"); every field present, unknown ones null.
json build_expected_state(const std::string& install_dir, const std::string& host, std::optional<int> frontend_port,
                          const std::optional<json>& snapshot);

// ---- Readings of the probes ---------------------------------------------------------------------

// The listening TCP ports of an `ss -ltn` table, sorted and distinct.
json parse_listening_ports(const std::string& table);
// One {name, line} per container line of a compose status table (blank lines and the NAME header left out).
json parse_compose_services(const std::string& table);
// The local health record {ok, version, build_id, status, raw} of the probe's exit status and output.
json parse_local_health(int exit_code, const std::string& out);
// {caddy, nginx, status} of the paths the proxy probe printed (status "configs_found" or "no_match").
json parse_proxy_paths(const std::string& out);
// The same record when the probe could not run: no paths, status "unknown".
json unknown_proxy();

// ---- Drift --------------------------------------------------------------------------------------

// (items, status): status "unreachable" without SSH (no items), "scan_failed" when the scan was
// incomplete, else "drift_detected", "partial_unknown" or "in_sync".
std::pair<json, std::string> compute_drift(const json& expected, const json& actual, bool ssh_ok, bool scan_ok);

// The one item of a run whose SSH session could not be opened.
json ssh_unreachable_item();

}  // namespace zom::reconcile
