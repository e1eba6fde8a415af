// Watching deployed framework apps on a server: POST /service-status (the state of every zom-* unit in three
// SSH calls whatever their number) and POST /diagnostics (the deploy service's diagnostics bundle), with the
// health history routes.
#include "features/deploy_checks/service_status.h"

#include <regex>

#include "base/json_access.h"
#include "base/strings.h"
#include "features/deploy_checks/health_store.h"
#include "features/deploy_checks/server_ops.h"
#include "services/deploy/credentials.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/diagnostics.h"
#include "services/feature_module.h"
#include "services/remote/commands/server_ops.h"
#include "services/remote/commands/service_checks.h"
#include "services/remote/output_text.h"

namespace zom::deploy {

namespace ja = json_access;

namespace cmd = remote::commands;

namespace {

constexpr const char* kNoServices = "No ZOM services found";

std::vector<std::string> lines_of(const std::string& text) { return str::split(text, '\n'); }

}  // namespace

// The bulk output is one text cut by markers that carry the unit's index, so `units` must be the
// same list, in the same order, that built the command. A unit's sections follow as SVC, ENABLED,
// SHOW, ENV, PORTS, UNIT, LOGS, and each one is read up to the marker of the next.
json parse_service_status(const std::vector<std::string>& units, const std::string& bulk_output) {
  // The name must start the text or follow white space, so MY_PORT=80 does not match, and digits
  // must end at white space, so PORT=80a does not either. "NODE_ENV=production PORT=3000" gives
  // 3000. When both names are present the leftmost one wins.
  static const std::regex env_port(R"((?:^|\s)(?:ZOM_PORT|PORT)=(\d+)(?=\s|$))");
  static const std::regex listen_port(R"(:(\d+)[ \t]+.*users:\()");
  std::string text = remote::no_carriage_returns(bulk_output);
  json services = json::array();
  for (size_t i = 0; i < units.size(); ++i) {
    std::string n = std::to_string(i);
    // A unit's log section ends where the next unit begins. With two units, the logs of unit 0
    // stop at ===SVC1=== and those of unit 1 at ===DONE===.
    std::string next = i + 1 < units.size() ? "===SVC" + std::to_string(i + 1) + "===" : "===DONE===";
    json rec = {{"name", units[i]}};
    std::string active =
        remote::last_nonblank_line(remote::marked_section(text, "===SVC" + n + "===", "===ENABLED" + n + "==="));
    std::string enabled =
        remote::last_nonblank_line(remote::marked_section(text, "===ENABLED" + n + "===", "===SHOW" + n + "==="));
    // A unit with no state line still gets both keys, so readers of the record need no check for
    // them.
    rec["active"] = active.empty() ? "inactive" : active;
    rec["enabled"] = enabled.empty() ? "unknown" : enabled;
    for (const auto& raw : lines_of(remote::marked_section(text, "===SHOW" + n + "===", "===ENV" + n + "==="))) {
      std::string line = str::trim(raw);
      // Split at the first "=", so a value may itself contain "=". Lines without one are skipped.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq), value = str::trim(line.substr(eq + 1));
      if (name == "ActiveEnterTimestamp" && !value.empty()) rec["started_at"] = value;
      if (name == "MainPID") rec["pid"] = value;
      // systemd prints "[not set]" when it does not account memory for the unit; memory_mb is then
      // left out rather than shown as 0.
      if (name == "MemoryCurrent" && !value.empty() && value != "[not set]") {
        try {
          size_t used = 0;
          long long bytes = std::stoll(value, &used);
          // Bytes become MiB with one decimal: 55000000 / 1048576 is 52.452, times 10 rounds to
          // 525, which gives 52.5. Text after the digits drops the value, and stoll throws on text
          // that is no number or does not fit, which also leaves memory_mb out.
          if (used == value.size()) rec["memory_mb"] = std::round(static_cast<double>(bytes) / 1048576.0 * 10) / 10;
        } catch (const std::exception&) {
        }
      }
    }
    std::smatch m;
    std::string env = remote::marked_section(text, "===ENV" + n + "===", "===PORTS" + n + "===");
    // The configured port comes first; the listening sockets are searched only when the
    // environment names none, and there the first matching line decides.
    if (std::regex_search(env, m, env_port)) {
      rec["zom_port"] = m[1].str();
    } else {
      for (const auto& line : lines_of(remote::marked_section(text, "===PORTS" + n + "===", "===UNIT" + n + "==="))) {
        if (std::regex_search(line, m, listen_port)) {
          rec["zom_port"] = m[1].str();
          break;
        }
      }
    }
    std::string unit = remote::marked_section(text, "===UNIT" + n + "===", "===LOGS" + n + "===");
    // update() replaces keys that are already set, so whatever the unit file yields beats the
    // values gathered above. The logs and health are set after it and cannot be replaced.
    if (!str::trim(unit).empty()) rec.update(parse_systemd_service(unit));
    std::vector<std::string> logs;
    for (const auto& raw : lines_of(remote::marked_section(text, "===LOGS" + n + "===", next)))
      if (!str::trim(raw).empty()) logs.push_back(str::trim(raw));
    // Keeps the newest five lines at the end of the section: of 8 lines the first 3 are erased.
    // The size check matters, since end() - 5 on a shorter vector would be out of range.
    if (logs.size() > 5) logs.erase(logs.begin(), logs.end() - 5);
    rec["recent_logs"] = logs;
    // Stays "unknown" unless service_status probes the unit.
    rec["health"] = "unknown";
    services.push_back(std::move(rec));
  }
  return services;
}

json service_status(const remote::Executor& ssh, const remote::SSHCredentials& creds) {
  const json empty = {{"status", "ok"}, {"services", json::array()}, {"message", kNoServices}};
  remote::CommandResult listing = ssh.run(creds, cmd::list_framework_unit_paths().render(), {.sudo = true});
  std::vector<std::string> units;
  for (const auto& raw : lines_of(remote::no_carriage_returns(listing.out))) {
    std::string line = str::trim(raw);
    // Only absolute paths are units; other text in the listing is ignored. The leading slash also
    // means that rfind below finds one.
    if (!str::starts_with(line, "/")) continue;
    std::string file = line.substr(line.rfind('/') + 1);
    // Drops the 8 characters of ".service": /etc/systemd/system/zom-app.service becomes zom-app.
    if (str::ends_with(file, ".service")) file.resize(file.size() - 8);
    if (!file.empty()) units.push_back(file);
  }
  // A failed listing is answered like a server without units, even if it printed some names.
  if (listing.exit_code != 0 || units.empty()) return empty;

  remote::CommandResult bulk = ssh.run(creds, cmd::service_status_bulk(units).render(), {.sudo = true});
  json services = parse_service_status(units, bulk.out);

  // Each probe keeps the record's index beside its port. The index is also the number in the
  // probe's marker, so answers find their record when units in between are skipped.
  std::vector<std::pair<size_t, int>> probes;
  for (size_t i = 0; i < services.size(); ++i) {
    const json& rec = services[i];
    if (rec.value("active", "") != "active" || !rec.contains("zom_port")) continue;
    std::string port = rec["zom_port"].get<std::string>();
    // At most five characters are converted, so stoi cannot overflow. A value such as 70000 passes
    // here and is refused by the range check below.
    if (port.empty() || port.size() > 5) continue;
    int p = std::stoi(port);
    if (p >= 1 && p <= 65535) probes.emplace_back(i, p);
  }
  if (!probes.empty()) {
    remote::CommandResult probe = ssh.run(creds, cmd::health_probe(probes).render());
    std::string text = remote::no_carriage_returns(probe.out);
    for (size_t k = 0; k < probes.size(); ++k) {
      // If records 0 and 2 are probed, the first part runs from ===H0=== to ===H2=== and the
      // second from ===H2=== to ===HDONE===.
      std::string end = k + 1 < probes.size() ? "===H" + std::to_string(probes[k + 1].first) + "===" : "===HDONE===";
      std::string part = remote::marked_section(text, "===H" + std::to_string(probes[k].first) + "===", end);
      // A probed unit leaves "unknown" either way: an empty part counts as unhealthy.
      services[probes[k].first]["health"] = part.find("OK") != std::string::npos ? "healthy" : "unhealthy";
    }
  }
  return json{{"status", "ok"}, {"services", services}, {"count", services.size()}};
}

namespace {

http::Response service_status_route(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.valid_body();
  CredentialFields fields;
  fields.host = str::trim(body["host"].get<std::string>());
  fields.port = body["port"].get<int>();
  fields.username = str::trim(body["username"].get<std::string>());
  fields.password = ja::text(body, "password");
  fields.private_key = ja::text(body, "private_key");
  fields.connection_id = ja::text(body, "connection_id");
  fields.tenant = tenant;
  remote::SSHCredentials creds = ssh_credentials_from_request(s.connections, fields);
  json result = service_status(s.remote, creds);
  // Journal lines can repeat a credential, so each one is masked with this request's secrets
  // before it leaves. The secrets are taken from the resolved credentials, which is why this
  // follows ssh_credentials_from_request.
  std::vector<std::string> secrets = secrets_from_ssh(s.connections, creds, fields);
  for (auto& rec : result["services"]) {
    json logs = json::array();
    for (const auto& line : rec["recent_logs"])
      logs.push_back(sanitize_diagnostics_text(line.get<std::string>(), secrets));
    rec["recent_logs"] = logs;
  }
  return http::Response::json_body(result);
}

http::Response diagnostics_route(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.valid_body();
  DiagnosticsRequest d;
  d.host = body["host"].get<std::string>();
  d.port = body["port"].get<int>();
  d.username = body["username"].get<std::string>();
  d.password = ja::text(body, "password");
  d.private_key = ja::text(body, "private_key");
  d.connection_id = ja::text(body, "connection_id");
  d.project_name = ja::text(body, "project_name");
  d.domain = ja::text(body, "domain");
  d.service_name = ja::text(body, "service_name");
  // The port may be null in the request; d.zom_port then keeps its initial value.
  if (body["zom_port"].is_number_integer()) d.zom_port = body["zom_port"].get<int>();
  d.remote_app_root = ja::text(body, "remote_app_root");
  d.web_root = ja::text(body, "web_root");
  d.log_lines = body["log_lines"].get<int>();
  json bundle = s.deploy.diagnostics(d, tenant);
  // Only a bundle whose status is "error" answers 500. A bundle without a status answers 200.
  return http::Response::json_body(bundle, bundle.value("status", "") == "error" ? 500 : 200);
}

// Both POST routes build their schema on this list, so a limit changed here changes both.
std::vector<http::Field> ssh_target_fields() {
  return {http::str_field("host").required().max_len(http::kMaxNameChars),
          http::int_field("port").def(22).min(0).max(65535),
          http::str_field("username").required().max_len(http::kMaxNameChars),
          http::str_field("password").nullable().max_len(4096),
          http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars),
          http::str_field("connection_id").nullable().max_len(http::kMaxNameChars)};
}

}  // namespace

void add_health_routes(http::Router& r, Services& s) {
  add_health_history_routes(r, s);
  r.post("/service-status", with(s, service_status_route))
      .body(http::make_schema("ServiceStatusRequest", ssh_target_fields()))
      .describe("State, memory, port, recent journal lines and health of every zom-* unit on a server")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
  // A fresh copy is extended, so the added fields do not reach the /service-status schema.
  auto fields = ssh_target_fields();
  for (auto f : {http::str_field("project_name").nullable().max_len(http::kMaxNameChars),
                 http::str_field("domain").nullable().max_len(http::kMaxNameChars),
                 http::any_field("service_name")
                     .describe("Systemd service name (text; blank means none)")
                     .check([](json& v) -> std::optional<std::string> {
                       // The check rewrites the value in place: 42 becomes "42" and true becomes
                       // "true". Arrays and objects are refused by the next line.
                       if (v.is_number() || v.is_boolean()) v = v.dump();
                       if (!v.is_string()) return "Input should be a valid string";
                       std::string t = str::trim(v.get<std::string>());
                       if (t.size() > http::kMaxNameChars) return "String should have at most 255 characters";
                       // Blank text is stored as null, so the handler sees no service name rather
                       // than an empty one. The length above is counted after trimming.
                       v = t.empty() ? json(nullptr) : json(t);
                       return std::nullopt;
                     }),
                 http::int_field("zom_port").nullable().min(1).max(65535),
                 http::str_field("remote_app_root").nullable().max_len(4096),
                 http::str_field("web_root").nullable().max_len(4096), http::int_field("log_lines").def(200).min(0)})
    fields.push_back(f);
  r.post("/diagnostics", with(s, diagnostics_route))
      .body(http::make_schema("DiagnosticsRequest", fields))
      .describe("Read-only evidence about one deployed app (SSH and HTTPS), secrets redacted, with warnings")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

}  // namespace zom::deploy
