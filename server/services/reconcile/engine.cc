/*
 * Runs one reconcile pass: it connects to a host, probes it, compares the findings with the newest
 * install snapshot and attaches guidance. The snapshot is read before connecting, so an
 * unreachable host still gets a result that holds the expected state. The probes share one session
 * through a StepTarget and run one after another, each filling its part of the `actual` object.
 * One flag records whether the early probes ran and is handed to compute_drift. Failure text is
 * trimmed, repaired to UTF-8, masked and cut before it is logged.
 */
#include "services/reconcile/engine.h"

#include <ctime>

#include "base/local_time.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "services/reconcile/drift.h"
#include "services/reconcile/guidance.h"
#include "services/remote/commands/reconcile.h"
#include "services/server_edition/requests.h"
#include "services/server_edition/shell_steps.h"

namespace zom::reconcile {

namespace cmd = remote::commands;

namespace {

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The masked reason of a probe that did not run.
std::string reason(const remote::CommandResult& r) {
  // Error output wins over normal output; with both blank and exit code 1 the text is "exit 1", so
  // a log line never ends without a reason.
  std::string text =
      !str::trim(r.err).empty() ? r.err : (!str::trim(r.out).empty() ? r.out : "exit " + std::to_string(r.exit_code));
  // Masking comes before cutting: a secret lying across byte 200 would otherwise lose its tail and
  // might no longer be recognised.
  return cut(redact::mask_sensitive_str(utf8::repaired(str::trim(text))), 200);
}

// A probe with a marker answer ("OK"/"NO"): the answer, or none when the probe did not run.
std::optional<bool> marker_answer(const remote::CommandResult& r) {
  std::string out = r.out;
  // The marker may stand anywhere in the output and the exit code is not consulted. "OK" is tested
  // first, so it wins when both occur.
  if (out.find("OK") != std::string::npos) return true;
  if (out.find("NO") != std::string::npos) return false;
  return std::nullopt;
}

// A probe whose errors are merged into its output did not run when it failed with nothing on its
// output and a reason on its error output (a lost connection, a refused sudo).
bool did_not_run(const remote::CommandResult& r) {
  // All three conditions count: exit 1 with text on the output is a command that ran and reported
  // its own error.
  return r.exit_code != 0 && str::trim(r.out).empty() && !str::trim(r.err).empty();
}

// Goes out from this process, not through the SSH session, so it shows whether the port is
// reachable from here. A null error stays null; only a string is shortened and masked.
json public_health(const std::string& host, int port, double timeout) {
  json answer = server_edition::probe_target_health("http://" + host + ":" + std::to_string(port), timeout);
  if (answer["error"].is_string()) {
    std::string e = answer["error"].get<std::string>();
    if (e == "response is not JSON") e = "not JSON";
    else if (e == "invalid health body") e = "invalid body";
    answer["error"] = cut(redact::mask_sensitive_str(e), 300);
  }
  return {{"ok", answer["ok"]},
          {"error", answer["error"]},
          {"version", answer["version"]},
          {"build_id", answer["build_id"]},
          {"status", answer["status"]}};
}

}  // namespace

std::string clock_prefix() { return local_time::format(local_time::now_local(), "[%H:%M:%S] "); }

// A check that could not run still writes a definite value (false or an empty array), so the
// object keeps its shape. Only the returned flag tells "absent" from "could not look".
std::pair<json, bool> gather_actual_state(const server_edition::StepTarget& t, const std::string& install_dir,
                                          const std::string& host_for_public, int frontend_port,
                                          const Settings& settings) {
  bool complete = true;
  json actual = json::object();
  auto text = [](const std::string& s) { return utf8::repaired(s); };

  // 1. Install directory.
  auto r = t.run(cmd::reconcile_install_dir(install_dir));
  auto exists = marker_answer(r);
  if (!exists) {
    t.append("[reconcile] install_dir check: " + reason(r));
    complete = false;
  }
  actual["install_dir_exists"] = exists.value_or(false);

  // 2. Compose file.
  r = t.run(cmd::reconcile_compose_file(install_dir));
  auto present = marker_answer(r);
  if (!present) {
    t.append("[reconcile] compose file check: " + reason(r));
    complete = false;
  }
  actual["compose_file_present"] = present.value_or(false);

  // 3. Listening ports.
  r = t.run(cmd::reconcile_listening_ports());
  // Here the exit code decides: success with no listeners is a valid finding and keeps the scan
  // complete.
  if (r.exit_code != 0) {
    t.append("[reconcile] ss: " + reason(r));
    complete = false;
    actual["listening_ports"] = json::array();
  } else {
    actual["listening_ports"] = parse_listening_ports(r.out);
  }

  // 4. Compose status.
  r = t.run(cmd::reconcile_compose_ps(install_dir));
  std::string table = text(r.out);
  // Compose that ran and failed, say exit 1 with a message on its output, does not make the scan
  // incomplete: no services are parsed and the message stays in compose_ps_raw.
  if (did_not_run(r)) {
    t.append("[reconcile] compose ps: " + reason(r));
    complete = false;
    // The output is blank in this branch, so the error text takes its place and compose_ps_raw
    // still tells why there is no table.
    table = cut(text(str::trim(r.err)), 8000);
    actual["compose_services_running"] = json::array();
  } else {
    actual["compose_services_running"] = parse_compose_services(r.exit_code == 0 ? table : "");
  }
  actual["compose_ps_raw"] = cut(table, 8000);

  // 5. Containers, 6. host units: errors ignored.
  r = t.run(cmd::reconcile_containers());
  // Holds the first 4000 bytes of the listing, or an empty string when the command failed.
  actual["docker_ps_tail"] = cut(text(r.exit_code == 0 ? r.out : ""), 4000);
  r = t.run(cmd::reconcile_host_units());
  json units = json::array();
  for (const auto& line : server_edition::output_lines(text(r.out))) {
    std::string l = str::trim(line);
    if (!l.empty()) units.push_back(l);
  }
  actual["systemd_units"] = units;

  // 7. Local health.
  r = t.run(cmd::reconcile_local_health(frontend_port));
  // A silent local endpoint is logged but leaves `complete` alone; the exit code goes to the
  // parser, which builds the health entry.
  if (r.exit_code != 0 && str::trim(r.out).empty()) t.append("[reconcile] local health: " + reason(r));
  json health = parse_local_health(r.exit_code, text(r.out));
  actual["health"] = health;

  // 8. Public health, from this backend.
  actual["public_health"] = public_health(host_for_public, frontend_port, settings.public_health_timeout);
  // The host's version is the one from local health, not the public answer; the guidance compares
  // this field with the control plane's version.
  actual["version"] = health["version"];
  actual["build_id"] = health["build_id"];

  // 9. Reverse proxy.
  if (str::trim(host_for_public).empty()) {
    actual["reverse_proxy"] = unknown_proxy();
  } else {
    r = t.run(cmd::reconcile_proxy_configs(host_for_public, frontend_port));
    actual["reverse_proxy"] = did_not_run(r) || r.exit_code != 0 ? unknown_proxy() : parse_proxy_paths(text(r.out));
  }
  return {actual, complete};
}

json run_server_reconciliation(const remote::Executor& executor, const Target& target, const Settings& settings,
                               const server_edition::InstallHistory& history, const LineSink& append_line) {
  auto append = [&](const std::string& line) {
    // Calling an empty std::function throws, so a run without a sink has to skip the call.
    if (append_line) append_line(line);
  };
  append("Reconcile: connecting SSH…");
  json result = {{"server_id", target.server_id ? json(*target.server_id) : json(nullptr)},
                 {"session_kind", "reconcile"}};
  std::optional<json> snapshot;
  if (target.owner) snapshot = history.latest_for(target.host, target.install_dir, *target.owner);

  // Optional, so that the session can be opened inside the try block and still be used after it.
  std::optional<remote::Session> session;
  std::string failure;
  try {
    session.emplace(executor.open(target.creds));
    // Opening is not enough: the session must also pass a test command. The last fallback text
    // keeps `failure` non-empty when a failed test printed nothing.
    auto test = session->test_connection();
    if (!test.ok)
      failure = !str::trim(test.err).empty() ? test.err : (!str::trim(test.out).empty() ? test.out : "SSH test failed");
  } catch (const remote::SshError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The session may have opened and then failed its test, so it is closed before the result is
    // built.
    session.reset();
    append("[reconcile] SSH failed: " + cut(redact::mask_sensitive_str(utf8::repaired(str::trim(failure))), 200));
    // The .env file cannot be read without a session, so the port is the given one or 8080.
    json expected =
        build_expected_state(target.install_dir, target.host, target.frontend_port.value_or(8080), snapshot);
    json items = json::array({ssh_unreachable_item()});
    result["expected"] = expected;
    result["actual"] = json::object();
    result["drift"] = {{"status", "unreachable"}, {"items", items}};
    result["ssh_ok"] = false;
    result["repair_guidance"] = build_repair_guidance_from_drift("unreachable", items, expected, json::object(),
                                                                 target.control_plane_version, settings.app_version);
    return result;
  }

  append("[reconcile] SSH OK — scanning host…");
  // A root login gets no sudo password, even when the target carries one.
  server_edition::StepTarget t{*session, target.is_root, target.is_root ? std::nullopt : target.sudo_password, append};
  // Reading the port needs the session, and both the expected state and the probes need the port.
  // Both get the same value, so they describe the same endpoint.
  int port =
      target.frontend_port ? *target.frontend_port : server_edition::read_frontend_port(t, target.install_dir, 8080);
  json expected = build_expected_state(target.install_dir, target.host, port, snapshot);
  auto [actual, scan_ok] = gather_actual_state(t, target.install_dir, target.host, port, settings);
  auto [items, status] = compute_drift(expected, actual, true, scan_ok);
  result["expected"] = expected;
  result["actual"] = actual;
  result["drift"] = {{"status", status}, {"items", items}};
  result["ssh_ok"] = true;
  result["scan_ok"] = scan_ok;
  result["repair_guidance"] = build_repair_guidance_from_drift(status, items, expected, actual,
                                                               target.control_plane_version, settings.app_version);
  return result;
}

}  // namespace zom::reconcile
