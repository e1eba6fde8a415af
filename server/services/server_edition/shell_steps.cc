#include "services/server_edition/shell_steps.h"

#include <sstream>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "services/deploy_kit/steps.h"
#include "services/remote/commands/server_edition.h"
#include "services/server_edition/settings.h"

namespace zom::server_edition {

namespace cmd = remote::commands;

remote::CommandResult StepTarget::run(const remote::Command& command) const {
  remote::ExecOptions opts;
  opts.sudo = !is_root;
  if (!is_root) opts.sudo_password = sudo_password;
  opts.time_limit = time_limit;
  try {
    return ssh.run(command, opts);
  } catch (const std::exception& e) {
    return {1, "", e.what()};
  }
}

namespace {

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// What `step` answers; when it throws (its command could not be run), `label` and the masked reason go
// to the job's log and `otherwise` is the answer.
template <class T, class Step>
T or_logged(const StepTarget& t, const std::string& label, T otherwise, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    t.append(label + cut(redact::mask_sensitive_str(e.what()), 500));
    return otherwise;
  }
}

}  // namespace

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

namespace {

std::string joined_output(const remote::CommandResult& r) { return r.out + "\n" + r.err; }

// A line appender on its own.
struct StepLines {
  const std::function<void(const std::string&)>& append_line;
  void append(const std::string& line) const {
    if (append_line) append_line(line);
  }
};

bool preflight_line(const std::string& trimmed) {
  return trimmed.rfind("[preflight]", 0) == 0 || trimmed.rfind("[preflight:warn]", 0) == 0;
}

// Every non-blank line of `text`, trimmed.
template <class Lines>
void append_nonblank(const Lines& t, const std::string& text) {
  for (const auto& line : output_lines(text)) {
    std::string l = str::trim(line);
    if (!l.empty()) t.append(l);
  }
}

}  // namespace

void stop_stack_for_replace(const StepTarget& t, const std::string& install_dir) {
  try {
    auto r = t.run(cmd::stop_compose_stack(install_dir));
    std::string text = joined_output(r);
    for (const auto& line : output_lines(text)) {
      std::string l = str::trim(line);
      if (preflight_line(l)) t.append(l);
    }
    if (r.exit_code != 0 && !str::trim(text).empty())
      t.append("[preflight:warn] stop-stack SSH exit " + std::to_string(r.exit_code));
  } catch (const std::exception& e) {
    t.append("[preflight:warn] stop-stack: " + cut(redact::mask_sensitive_str(e.what()), 400));
  }
}

void start_stack(const StepTarget& t, const std::string& install_dir) {
  try {
    auto r = t.run(cmd::start_compose_stack(install_dir));
    append_nonblank(t, r.out);
    append_nonblank(t, r.err);
    if (r.exit_code != 0) t.append("[update] compose up returned " + std::to_string(r.exit_code));
  } catch (const std::exception& e) {
    t.append("[update] compose up error: " + cut(redact::mask_sensitive_str(e.what()), 400));
  }
}

int parse_frontend_port(int exit_code, const std::string& out, int fallback) {
  if (exit_code != 0) return fallback;
  std::string v = str::trim(out);
  if (v.empty() || v.size() > 5) return fallback;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
  }
  int port = std::stoi(v);
  return port >= 1 && port <= 65535 ? port : fallback;
}

int read_frontend_port(const StepTarget& t, const std::string& install_dir, int fallback) {
  try {
    auto r = t.run(cmd::read_frontend_port(install_dir));
    return parse_frontend_port(r.exit_code, r.out, fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

void open_ufw_for_port(const StepTarget& t, int port) {
  try {
    auto r = t.run(cmd::open_ufw_port(port));
    append_nonblank(t, r.out);
    if (!str::trim(r.err).empty()) t.append("UFW stderr: " + cut(str::trim(r.err), 800));
    if (r.exit_code != 0) {
      t.append("UFW step exited with code " + std::to_string(r.exit_code) + " (install itself still succeeded).");
    }
  } catch (const std::exception& e) {
    t.append("UFW automation error: " + cut(redact::mask_sensitive_str(e.what()), 500));
  }
}

std::chrono::seconds step_time_limit(const Environment& env) {
  return std::chrono::seconds(settings::whole(env, "REMOTE_INSTALL_STEP_TIMEOUT_SECONDS", 900, 10));
}

PreflightSettings PreflightSettings::from(const Environment& env) {
  PreflightSettings p;
  p.skip = settings::flag(env, "REMOTE_INSTALL_SKIP_PREFLIGHT");
  p.min_disk_mb = settings::whole_strict(env, "REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", 2048, 256);
  p.skip_port_check = settings::flag(env, "REMOTE_INSTALL_SKIP_PORT_CHECK");
  return p;
}

std::optional<std::string> read_preflight_answer(const remote::CommandResult& r,
                                                 const std::function<void(const std::string&)>& append) {
  StepLines t{append};
  std::string text = joined_output(r);
  for (const auto& line : output_lines(text)) {
    std::string l = str::trim(line);
    if (preflight_line(l)) t.append(l);
  }
  if (r.sudo_refused) {
    t.append("[preflight] " + str::trim(r.err));
    return std::string(kSudoPasswordRefused);
  }
  if (text.find("PREFLIGHT_OK") != std::string::npos) return std::nullopt;
  for (const auto& line : output_lines(text)) {
    auto at = line.find("PREFLIGHT_FAIL:");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + std::string("PREFLIGHT_FAIL:").size());
    std::string code = str::trim(rest.substr(0, rest.find(':')));
    if (!code.empty()) {
      t.append("[preflight] Failed: " + code);
      return code;
    }
    break;
  }
  t.append("[preflight] Unexpected result (exit " + std::to_string(r.exit_code) +
           "): " + redact::mask_sensitive_str(cut(text, 800)));
  // The script never ran: sudo itself said no.
  std::string lower = str::lower(text);
  for (const char* refusal : {"is not in the sudoers file", "is not allowed to run sudo", "may not run sudo",
                              "a password is required", "a terminal is required"}) {
    if (lower.find(refusal) != std::string::npos) return "preflight_sudo_denied";
  }
  if (r.exit_code == remote::kTimedOutExitCode) return "preflight_timed_out";
  return "preflight_docker_unavailable";
}

std::optional<std::string> run_install_preflight(const StepTarget& t, const std::string& install_dir, int port,
                                                 const PreflightSettings& settings, bool check_port_free) {
  if (settings.skip) {
    t.append("[preflight] Skipped (REMOTE_INSTALL_SKIP_PREFLIGHT set).");
    return std::nullopt;
  }
  long long min_kb = (settings.min_disk_mb < 256 ? 256 : settings.min_disk_mb) * 1024;
  bool check_port = check_port_free && !settings.skip_port_check;
  if (!check_port_free) t.append("[preflight] Skipping port-free check (repair / existing stack).");
  return or_logged<std::optional<std::string>>(t, "[preflight] ", "preflight_docker_unavailable", [&] {
    return read_preflight_answer(t.run(cmd::install_preflight(install_dir, port, min_kb, check_port)), t.append_line);
  });
}

// ---- Safe update and rollback ----

std::optional<std::string> read_precheck_answer(const remote::CommandResult& r,
                                                const std::function<void(const std::string&)>& append) {
  StepLines t{append};
  std::string text = joined_output(r);
  if (text.find("COMPOSE_CONFIG_ERR") != std::string::npos) {
    t.append("[update:precheck] docker compose config failed on target.");
    return "update_compose_invalid";
  }
  switch (r.exit_code) {
    case 0: append_nonblank(t, text); return std::nullopt;
    case 1: return "update_no_existing_install";
    case 2: return "update_compose_missing";
    case 3: return "update_data_layout_unknown";
    case 4: return "update_services_unknown";
    default:
      t.append("[update:precheck] Unexpected exit " + std::to_string(r.exit_code) + ": " +
               cut(redact::mask_sensitive_str(text), 600));
      return "update_no_existing_install";
  }
}

std::optional<std::string> run_update_precheck(const StepTarget& t, const std::string& install_dir,
                                               const std::string& work_dir) {
  return or_logged<std::optional<std::string>>(t, "[update:precheck] ", "update_no_existing_install", [&] {
    return read_precheck_answer(t.run(cmd::update_precheck(install_dir, work_dir)), t.append_line);
  });
}

std::optional<std::string> read_server_version_answer(const remote::CommandResult& r,
                                                      const std::function<void(const std::string&)>& append) {
  StepLines t{append};
  auto lines = output_lines(str::trim(r.out));
  std::string raw = lines.empty() ? "" : str::trim(lines.back());
  if (raw.empty()) {
    t.append("[update] Could not read server version from target /health (will treat as unknown).");
    return std::nullopt;
  }
  t.append("[update] Server version before update (from target /health): " + raw);
  return raw;
}

std::optional<std::string> read_server_version(const StepTarget& t, const std::string& install_dir, int port_hint,
                                               const std::string& work_dir) {
  try {
    return read_server_version_answer(t.run(cmd::read_server_version(install_dir, port_hint, work_dir)), t.append_line);
  } catch (const std::exception& e) {
    t.append("[update] Version probe error: " + cut(redact::mask_sensitive_str(e.what()), 300));
    return std::nullopt;
  }
}

std::optional<RollbackArchive> read_rollback_archive_answer(const remote::CommandResult& r,
                                                            const std::function<void(const std::string&)>& append) {
  StepLines t{append};
  std::string text = joined_output(r);
  RollbackArchive a;
  for (const auto& line : output_lines(text)) {
    if (line.rfind("ROLLBACK_PATH=", 0) == 0) a.path = str::trim(line.substr(14));
    if (line.rfind("ROLLBACK_ISO=", 0) == 0) a.created_at = str::trim(line.substr(13));
  }
  if (r.exit_code != 0 || a.path.empty()) {
    t.append("[update:rollback] Failed to create code snapshot: " + redact::mask_sensitive_str(cut(text, 800)));
    return std::nullopt;
  }
  t.append("[update:rollback] Snapshot saved (code only, excludes DB/storage): " + a.path);
  if (!a.created_at.empty()) t.append("[update:rollback] Snapshot time (UTC): " + a.created_at);
  return a;
}

std::optional<RollbackArchive> create_rollback_archive(const StepTarget& t, const std::string& install_dir) {
  return or_logged<std::optional<RollbackArchive>>(t, "[update:rollback] Snapshot error: ", std::nullopt, [&] {
    return read_rollback_archive_answer(t.run(cmd::create_rollback_archive(install_dir)), t.append_line);
  });
}

bool read_restore_answer(const remote::CommandResult& r, const std::function<void(const std::string&)>& append) {
  StepLines t{append};
  append_nonblank(t, r.out);
  append_nonblank(t, r.err);
  if (r.exit_code != 0) {
    t.append("[update:rollback] Restore script exited " + std::to_string(r.exit_code));
    return false;
  }
  return true;
}

bool restore_rollback_archive(const StepTarget& t, const std::string& install_dir, const std::string& archive) {
  return or_logged(t, "[update:rollback] Restore exception: ", false, [&] {
    std::string dir = cmd::install_dir_word(install_dir);
    // The one archive check: members land only in app/, install/ and .env of the install directory.
    remote::Command check =
        deploy_kit::archive_checks(archive, dir, {dir + "/app", dir + "/install", dir + "/.env"}, false);
    return read_restore_answer(t.run(cmd::restore_rollback_archive(install_dir, archive, check)), t.append_line);
  });
}

}  // namespace zom::server_edition
