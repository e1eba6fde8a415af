// The reconcile engine: for one installed server edition, the expected state (the newest install
// snapshot of the host and directory), the actual state over one SSH session and from the instance's
// public /health, the drift between them and the repair guidance. It never changes the target.
//
//   Result r = run_server_reconciliation(s.remote, target, settings, history, append_line);
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/tenant.h"
#include "services/remote/ssh_executor.h"
#include "services/server_edition/install_history.h"
#include "services/server_edition/target.h"

namespace zom::reconcile {

using json = nlohmann::ordered_json;
using LineSink = std::function<void(const std::string&)>;

// One target of a run. `install_dir` is validated and has no trailing "/"; `host` is the trimmed SSH
// host, also used for the public /health and the proxy probe.
struct Target {
  remote::SSHCredentials creds;
  std::string install_dir;
  std::string host;
  // None: the port of the target's .env (TESSARYN_FRONTEND_PORT), else 8080.
  std::optional<int> frontend_port;
  std::optional<std::string> server_id;
  bool is_root = false;  // else every probe runs through sudo
  std::optional<std::string> sudo_password;
  std::optional<std::string> control_plane_version;
  // Whose install history gives the expected state (base/tenant.h); none: no install history is read.
  std::optional<tenant::Tenant> owner;
};

struct Settings {
  double public_health_timeout = 12;  // SERVER_RECONCILE_PUBLIC_HEALTH_TIMEOUT, seconds
  std::string app_version;            // TESSARYN_APP_VERSION: the guidance's control-plane version by default
};

// (actual state, scan complete): the nine probes in order on the run's session (eight on the target,
// the public /health from here); probes 1-4 that could not run leave the scan incomplete.
std::pair<json, bool> gather_actual_state(const server_edition::StepTarget& t, const std::string& install_dir,
                                          const std::string& host_for_public, int frontend_port,
                                          const Settings& settings);

// The reconcile result {server_id, session_kind, expected, actual, drift, ssh_ok[, scan_ok], repair_guidance}.
// An SSH session that cannot be opened is a result ("unreachable"); only an unexpected error throws.
json run_server_reconciliation(const remote::Executor& executor, const Target& target, const Settings& settings,
                               const server_edition::InstallHistory& history, const LineSink& append_line);

// "[HH:MM:SS] " of the local clock.
std::string clock_prefix();

}  // namespace zom::reconcile
