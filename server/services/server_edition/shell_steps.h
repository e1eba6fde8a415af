// The remote installer's shell steps on a target, each one command on the job's session that turns
// its output into a result and lines of the job log; none throws. Their scripts are the command
// family services/remote/commands/server_edition.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "services/server_edition/target.h"

namespace zom {
struct Environment;
}

namespace zom::server_edition {

// Longest one step of a job may run (StepTarget::time_limit): REMOTE_INSTALL_STEP_TIMEOUT_SECONDS,
// at least 10, 900 when unset or not a whole number. The install script itself streams under the
// SSH layer's stream limit.
std::chrono::seconds step_time_limit(const Environment& env);

// Takes the stack down before a replace (the log gets the step's [preflight] lines).
void stop_stack_for_replace(const StepTarget& t, const std::string& install_dir);
// `up -d` of an existing stack, best effort.
void start_stack(const StepTarget& t, const std::string& install_dir);
// The port of the last TESSARYN_FRONTEND_PORT= line of the target's .env, else `fallback`.
int read_frontend_port(const StepTarget& t, const std::string& install_dir, int fallback);
// The port from the step's answer: digits only, 1 to 65535; else `fallback`.
int parse_frontend_port(int exit_code, const std::string& out, int fallback);
// Allows the port in UFW (reloading an active firewall), best effort.
void open_ufw_for_port(const StepTarget& t, int port);

// The preflight's settings (REMOTE_INSTALL_SKIP_PREFLIGHT, _PREFLIGHT_MIN_DISK_MB, _SKIP_PORT_CHECK).
struct PreflightSettings {
  bool skip = false;
  long long min_disk_mb = 2048;  // at least 256
  bool skip_port_check = false;
  // Throws std::invalid_argument for a minimum disk size that is not a whole number.
  static PreflightSettings from(const Environment& env);
};
// The code of a step whose sudo refused the password (see remote::CommandResult::sudo_refused).
inline constexpr const char* kSudoPasswordRefused = "sudo_password_refused";

// A failure code, or nothing when the host passed: one of the script's codes, kSudoPasswordRefused,
// preflight_sudo_denied (sudo would not run it: no rights, or a password needed and none given),
// preflight_timed_out, else preflight_docker_unavailable.
std::optional<std::string> run_install_preflight(const StepTarget& t, const std::string& install_dir, int port,
                                                 const PreflightSettings& settings, bool check_port_free = true);
// The decision on the preflight script's answer; its log lines go to `append`.
std::optional<std::string> read_preflight_answer(const remote::CommandResult& r,
                                                 const std::function<void(const std::string&)>& append);

// ---- Safe update and rollback ----

// The update precheck: a failure code (update_no_existing_install, _compose_missing, _compose_invalid,
// _data_layout_unknown, _services_unknown) or nothing. Its files go to `work_dir`.
std::optional<std::string> run_update_precheck(const StepTarget& t, const std::string& install_dir,
                                               const std::string& work_dir);
// The decision on the precheck's answer; its log lines go to `append`.
std::optional<std::string> read_precheck_answer(const remote::CommandResult& r,
                                                const std::function<void(const std::string&)>& append);

// The version the target's /health reports, none when it could not be read.
std::optional<std::string> read_server_version(const StepTarget& t, const std::string& install_dir, int port_hint,
                                               const std::string& work_dir);
std::optional<std::string> read_server_version_answer(const remote::CommandResult& r,
                                                      const std::function<void(const std::string&)>& append);

// A rollback archive made on the target: its absolute path and UTC time (ISO 8601, "Z"; may be empty).
struct RollbackArchive {
  std::string path;
  std::string created_at;
};
std::optional<RollbackArchive> create_rollback_archive(const StepTarget& t, const std::string& install_dir);
std::optional<RollbackArchive> read_rollback_archive_answer(const remote::CommandResult& r,
                                                            const std::function<void(const std::string&)>& append);

// Restores a rollback archive (checked before the stack is touched); true on success.
bool restore_rollback_archive(const StepTarget& t, const std::string& install_dir, const std::string& archive);
bool read_restore_answer(const remote::CommandResult& r, const std::function<void(const std::string&)>& append);

}  // namespace zom::server_edition
