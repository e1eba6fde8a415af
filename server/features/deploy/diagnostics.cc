/*
 * Inspects deployed services over SSH and turns the command output into JSON for two routes. The
 * service status path lists the units, fetches their details in one bulk command, splits that
 * output at numbered markers, and then probes the ports of active units in a second command. The
 * diagnostics path runs a series of commands over one session, adds an HTTPS request for the
 * domain, and derives warnings from the collected sections. Both hand remote text to
 * sanitize_diagnostics_text() with the secrets of the current credentials before it leaves: the
 * bundle does so section by section, the status route for the journal lines.
 */
#include "features/deploy/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy/credentials.h"
#include "features/deploy/deploy_scope.h"
#include "features/deploy/health_store.h"
#include "features/deploy/server_ops.h"
#include "services/feature_module.h"
#include "services/outbound/http_client.h"
#include "services/remote/commands/server_ops.h"
#include "services/remote/commands/service_checks.h"

namespace zom::deploy {

namespace cmd = remote::commands;

namespace {

// Both limits count UTF-8 characters, not bytes, and keep the end of the text.
constexpr size_t kStdoutTail = 12000;
constexpr size_t kStderrTail = 4000;
constexpr size_t kPublicBodyChars = 2000;
constexpr auto kPublicHealthLimit = std::chrono::seconds(8);
constexpr const char* kNoServices = "No ZOM services found";

auto& logger() {
  static auto l = log::get("zom.deploy.diagnostics");
  return l;
}

std::string no_carriage_returns(const std::string& text) {
  // The pair has to be replaced first; otherwise each "\r\n" would become two line breaks.
  return str::replace_all(str::replace_all(text, "\r\n", "\n"), "\r", "\n");
}

// The text between the start marker and the end marker (to the end when the end marker is missing;
// empty when the start marker is missing).
std::string section(const std::string& text, const std::string& start, const std::string& end) {
  auto at = text.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  auto stop = text.find(end, at);
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

std::vector<std::string> lines_of(const std::string& text) { return str::split(text, '\n'); }

// Returns the last line that is not blank, trimmed, or an empty string when there is none.
// Anything printed before the wanted word is thereby ignored.
std::string last_line(const std::string& text) {
  std::string last;
  for (const auto& l : lines_of(text))
    if (!str::trim(l).empty()) last = str::trim(l);
  return last;
}

// The last `n` characters (whole UTF-8 sequences) of the text.
std::string tail_chars(const std::string& text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the sequence. For "aé" and n =
    // 1, i goes from 3 to 1, the next round finds the count reached, and "é" is returned.
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (count == n) break;
    ++count;
    i = start;
  }
  return text.substr(i);
}

}  // namespace

// ---- Service status -------------------------------------------------------------------------------

json parse_service_status(const std::vector<std::string>& units, const std::string& bulk_output) {
  // The leading blank or start of text keeps names such as MY_PORT=80 from matching, and the
  // lookahead rejects a value like 80a.
  static const std::regex env_port(R"((?:^|\s)(?:ZOM_PORT|PORT)=(\d+)(?=\s|$))");
  static const std::regex listen_port(R"(:(\d+)[ \t]+.*users:\()");
  std::string text = no_carriage_returns(bulk_output);
  json services = json::array();
  for (size_t i = 0; i < units.size(); ++i) {
    std::string n = std::to_string(i);
    // The last unit has no successor, so its logs end at the DONE marker. The closing "===" keeps
    // SVC1 from matching SVC10.
    std::string next = i + 1 < units.size() ? "===SVC" + std::to_string(i + 1) + "===" : "===DONE===";
    json rec = {{"name", units[i]}};
    std::string active = last_line(section(text, "===SVC" + n + "===", "===ENABLED" + n + "==="));
    std::string enabled = last_line(section(text, "===ENABLED" + n + "===", "===SHOW" + n + "==="));
    rec["active"] = active.empty() ? "inactive" : active;
    rec["enabled"] = enabled.empty() ? "unknown" : enabled;
    for (const auto& raw : lines_of(section(text, "===SHOW" + n + "===", "===ENV" + n + "==="))) {
      std::string line = str::trim(raw);
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq), value = str::trim(line.substr(eq + 1));
      if (name == "ActiveEnterTimestamp" && !value.empty()) rec["started_at"] = value;
      if (name == "MainPID") rec["pid"] = value;
      if (name == "MemoryCurrent" && !value.empty() && value != "[not set]") {
        try {
          size_t used = 0;
          long long bytes = std::stoll(value, &used);
          // Bytes become mebibytes with one decimal: 53000000 / 1048576 is about 50.54, stored as
          // 50.5. A value with trailing characters, or one too large for long long, leaves
          // memory_mb out of the record.
          if (used == value.size()) rec["memory_mb"] = std::round(static_cast<double>(bytes) / 1048576.0 * 10) / 10;
        } catch (const std::exception&) {
        }
      }
    }
    std::smatch m;
    std::string env = section(text, "===ENV" + n + "===", "===PORTS" + n + "===");
    // The configured port wins; the listening sockets are searched only when the environment names
    // none, and then the first matching line is used.
    if (std::regex_search(env, m, env_port)) {
      rec["zom_port"] = m[1].str();
    } else {
      for (const auto& line : lines_of(section(text, "===PORTS" + n + "===", "===UNIT" + n + "==="))) {
        if (std::regex_search(line, m, listen_port)) {
          rec["zom_port"] = m[1].str();
          break;
        }
      }
    }
    std::string unit = section(text, "===UNIT" + n + "===", "===LOGS" + n + "===");
    // update() overwrites keys that are already set, so values from the unit file replace those
    // found above. The logs and health are assigned afterwards and can't be replaced by it.
    if (!str::trim(unit).empty()) rec.update(parse_systemd_service(unit));
    std::vector<std::string> logs;
    for (const auto& raw : lines_of(section(text, "===LOGS" + n + "===", next)))
      if (!str::trim(raw).empty()) logs.push_back(str::trim(raw));
    // Keeps the newest five, given that the journal prints the oldest line first.
    if (logs.size() > 5) logs.erase(logs.begin(), logs.end() - 5);
    rec["recent_logs"] = logs;
    // Stays "unknown" unless service_status() probes the unit.
    rec["health"] = "unknown";
    services.push_back(std::move(rec));
  }
  return services;
}

// Needs up to three remote commands: list, bulk details, health probe. The log lines in the result
// are still unredacted; service_status_route() cleans them before answering.
json service_status(const remote::SSHCredentials& creds) {
  const json empty = {{"status", "ok"}, {"services", json::array()}, {"message", kNoServices}};
  remote::CommandResult listing = remote::run(creds, cmd::list_framework_unit_paths().render(), {.sudo = true});
  std::vector<std::string> units;
  for (const auto& raw : lines_of(no_carriage_returns(listing.out))) {
    std::string line = str::trim(raw);
    // Only absolute paths are taken, so other output lines are dropped.
    // "/etc/systemd/system/zom-shop.service" becomes "zom-shop"; the 8 below is the length of
    // ".service".
    if (!str::starts_with(line, "/")) continue;
    std::string file = line.substr(line.rfind('/') + 1);
    if (str::ends_with(file, ".service")) file.resize(file.size() - 8);
    if (!file.empty()) units.push_back(file);
  }
  // A failed listing gives the same answer as a server without units, and this form carries a
  // message in place of a count.
  if (listing.exit_code != 0 || units.empty()) return empty;

  remote::CommandResult bulk = remote::run(creds, cmd::service_status_bulk(units).render(), {.sudo = true});
  json services = parse_service_status(units, bulk.out);

  // Pairs the index in services with the port. Units that are not active, or have no usable port,
  // are left out and keep "unknown".
  std::vector<std::pair<size_t, int>> probes;
  for (size_t i = 0; i < services.size(); ++i) {
    const json& rec = services[i];
    if (rec.value("active", "") != "active" || !rec.contains("zom_port")) continue;
    std::string port = rec["zom_port"].get<std::string>();
    // The length is checked before std::stoi so that a long run of digits can't overflow it; 70000
    // passes here and fails the range check below.
    if (port.empty() || port.size() > 5) continue;
    int p = std::stoi(port);
    if (p >= 1 && p <= 65535) probes.emplace_back(i, p);
  }
  if (!probes.empty()) {
    remote::CommandResult probe = remote::run(creds, cmd::health_probe(probes).render());
    std::string text = no_carriage_returns(probe.out);
    for (size_t k = 0; k < probes.size(); ++k) {
      // Markers carry the service index, not the probe's position, so there can be gaps. With
      // services 0 and 2 probed, the part for 0 ends at "===H2===".
      std::string end = k + 1 < probes.size() ? "===H" + std::to_string(probes[k + 1].first) + "===" : "===HDONE===";
      std::string part = section(text, "===H" + std::to_string(probes[k].first) + "===", end);
      services[probes[k].first]["health"] = part.find("OK") != std::string::npos ? "healthy" : "unhealthy";
    }
  }
  return json{{"status", "ok"}, {"services", services}, {"count", services.size()}};
}

// ---- Diagnostics ----------------------------------------------------------------------------------

bool is_safe_unit_name(const std::string& name) {
  static const std::regex safe(R"(^[A-Za-z0-9_.@-]+$)");
  return std::regex_match(name, safe);
}

// Replaces the values of NAME=value pairs whose name contains one of the listed words, in any
// case, and keeps the name: DB_PASSWORD="a b" becomes DB_PASSWORD= followed by the mark. The pass
// runs before and after sanitize_output_text(), which gets the caller's known secrets.
std::string sanitize_diagnostics_text(const std::string& text, const std::vector<std::string>& secrets) {
  static const std::regex named(
      R"(\b([A-Za-z0-9_]*(?:PASSWORD|PASSWD|PWD|TOKEN|SECRET|API_KEY|PRIVATE_KEY|DATABASE_URL|FIREBASE)[A-Za-z0-9_]*)=("[^"]*"|'[^']*'|[^\s'"]+))",
      std::regex::icase);
  // Named values go first as well, so that a quoted value is replaced whole before the generic rules
  // cut it at its first blank.
  const std::string mark = std::string("$1=") + redact::kMark;
  return std::regex_replace(sanitize_output_text(std::regex_replace(text, named, mark), secrets), named, mark);
}

// Derives the warnings from the finished sections. A section that was not collected gives no
// warning, so a request without a domain is not marked down for its missing public health.
json diagnostics_summary(const json& sections) {
  static const std::regex percent(R"((\d+)%)");
  json warnings = json::array();
  json failed = json::array();
  auto find = [&](const char* name) -> const json* {
    for (const auto& s : sections)
      if (s.value("name", "") == name) return &s;
    return nullptr;
  };
  if (const json* s = find("service_status")) {
    std::string text = str::lower(s->value("stdout", "") + "\n" + s->value("stderr", ""));
    // Compares whole trimmed lines, so the word "failed" inside a longer message does not count.
    // The text was lowercased above, which is why the searches below use "activestate".
    auto has_line = [&](const std::string& word) {
      for (const auto& l : lines_of(text))
        if (str::trim(l) == word) return true;
      return false;
    };
    if (text.find("activestate=failed") != std::string::npos || has_line("failed"))
      warnings.push_back("Target service appears failed.");
    else if (text.find("activestate=inactive") != std::string::npos || has_line("inactive"))
      warnings.push_back("Target service appears inactive.");
  }
  if (const json* s = find("local_health"); s && !s->value("ok", false))
    warnings.push_back("Local health check failed or did not return a healthy response.");
  if (const json* s = find("public_health"); s && !s->value("ok", false))
    warnings.push_back("Public health check failed or returned an unexpected response.");
  if (const json* s = find("disk_memory")) {
    std::string text = s->value("stdout", "");
    for (std::sregex_iterator it(text.begin(), text.end(), percent), end; it != end; ++it) {
      std::string digits = (*it)[1].str();
      // More than three digits already means above 90, and testing that first keeps std::stoi from
      // overflowing. "89%" passes without a warning, "90%" adds one, and the loop stops there so
      // the warning appears once.
      if (digits.size() > 3 || std::stoi(digits) >= 90) {
        warnings.push_back("One or more disks are at or above 90% usage.");
        break;
      }
    }
  }
  for (const auto& s : sections)
    if (!s.value("ok", false)) failed.push_back(s.value("name", ""));
  // Only warnings decide the status. A failing reverse_proxy section, for example, is listed in
  // failed_sections while the status can still be "ok".
  return json{{"status", warnings.empty() ? "ok" : "warning"}, {"warnings", warnings}, {"failed_sections", failed}};
}

namespace {

json make_section(const std::string& name, int exit_code, const std::string& out, const std::string& err,
                  const std::vector<std::string>& secrets) {
  // Redaction comes before the cut. The other way round, the cut could remove the name in front of
  // a secret value, and the pattern would no longer recognise it.
  return json{
      {"name", name},
      {"exit_code", exit_code},
      {"ok", exit_code == 0},
      {"stdout", tail_chars(sanitize_diagnostics_text(str::trim(no_carriage_returns(out)), secrets), kStdoutTail)},
      {"stderr", tail_chars(sanitize_diagnostics_text(str::trim(no_carriage_returns(err)), secrets), kStderrTail)}};
}

// host[:port] with a host of letters, digits, dots and hyphens.
bool is_host_name(const std::string& text) {
  static const std::regex host(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:\d{1,5})?$)");
  return std::regex_match(text, host);
}

// Gives the HTTP check the same shape as a remote command, with exit code 0 or 1, so that the
// summary can treat all sections alike. A rejected name or a failed request still yields a
// section.
json public_health(const std::string& domain_text, const std::vector<std::string>& secrets) {
  std::string domain = str::trim(domain_text);
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  if (!is_host_name(domain))
    return make_section("public_health", 1, "", "The domain is not a host name; no request was made.", secrets);
  std::string url = "https://" + domain + "/health";
  outbound::HttpResult r = outbound::send({.url = url,
                                           .timeout = kPublicHealthLimit,
                                           .max_answer_bytes = 1024 * 1024,
                                           .max_redirects = outbound::kMaxRedirects});
  if (!r.ok()) {
    // The masked error detail goes to the log only; the section names just the kind of failure.
    logger()->warn("[deploy] Public health request to {} failed: {}", url, redact::mask_sensitive_str(r.error));
    return make_section("public_health", 1, "",
                        std::string("Request failed (") + outbound::failure_name(r.failure) + ")", secrets);
  }
  // Redirect statuses count as healthy too: 302 gives 0, while 404 and 500 give 1.
  int code = r.status >= 200 && r.status < 400 ? 0 : 1;
  std::string body = r.body.substr(0, std::min(r.body.size(), kPublicBodyChars));
  return make_section("public_health", code, "GET " + url + "\nHTTP " + std::to_string(r.status) + "\n" + body, "",
                      secrets);
}

std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (!v || str::trim(*v).empty()) return std::nullopt;
  return str::trim(*v);
}

// Echoes what was inspected, with null for fields that were not given, so the keys are the same
// for each request. The password and private key are not copied in.
json target_of(const DiagnosticsRequest& r, const std::optional<std::string>& service) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return redact::mask_sensitive_dict(json{{"project_name", opt(r.project_name)},
                                          {"host", str::trim(r.host)},
                                          {"port", r.port},
                                          {"username", str::trim(r.username)},
                                          {"domain", opt(r.domain)},
                                          {"service_name", opt(service)},
                                          {"zom_port", r.zom_port ? json(*r.zom_port) : json(nullptr)},
                                          {"remote_app_root", opt(r.remote_app_root)},
                                          {"web_root", opt(r.web_root)}});
}

std::string utc_with_offset() { return local_time::iso(local_time::now_utc()) + "+00:00"; }

}  // namespace

// Gathers the sections in a fixed order and summarises them. The optional inputs decide which ones
// run: service name, port, domain and paths each add their own.
json collect_diagnostics_bundle(const DiagnosticsRequest& request, const std::optional<std::string>& org) {
  CredentialFields fields;
  fields.host = str::trim(request.host);
  fields.port = request.port;
  fields.username = str::trim(request.username);
  fields.password = request.password;
  fields.private_key = request.private_key;
  fields.connection_id = request.connection_id;
  fields.org_id = org;
  // Resolved outside the try block, so a failure here reaches the caller as an exception, whereas
  // later ones become an answer with status "error".
  remote::SSHCredentials creds = ssh_credentials_from_request(fields);
  // Declared before the try block because the catch at the end needs the secrets to redact the
  // error text.
  std::vector<std::string> secrets;
  try {
    secrets = secrets_from_ssh(creds, fields);
    std::optional<std::string> service = nonblank(request.service_name);
    // Zero selects the default of 200; other values are forced into range, so 10 becomes 50 and
    // 5000 becomes 1000.
    int log_lines = request.log_lines == 0 ? 200 : std::clamp(request.log_lines, 50, 1000);

    // One connection for every section; when it cannot be opened each SSH section carries the reason.
    std::optional<remote::Session> ssh;
    std::string connect_error;
    try {
      ssh.emplace(creds);
    } catch (const std::exception& e) {
      connect_error = e.what();
    }
    json sections = json::array();
    // Appends exactly one section per call, with or without a connection. An exception from the
    // command itself is not caught here and ends the whole bundle.
    auto run = [&](const std::string& name, const remote::Command& c, bool sudo) {
      if (!ssh) {
        sections.push_back(make_section(name, 1, "", connect_error, secrets));
        return;
      }
      remote::CommandResult r = ssh->run(c, remote::ExecOptions{.sudo = sudo});
      sections.push_back(make_section(name, r.exit_code, r.out, r.err, secrets));
    };

    run("host_overview", cmd::host_overview(), false);
    run("disk_memory", cmd::disk_memory(), false);
    if (service) {
      if (is_safe_unit_name(*service)) {
        run("service_status", cmd::unit_status(*service), true);
        run("journal_logs", cmd::unit_journal(*service, log_lines), true);
        run("service_unit", cmd::unit_text(*service), true);
      } else {
        // The refusal is recorded as a failed section, so it shows up in failed_sections and does
        // not look like a request without a service.
        sections.push_back(json{{"name", "service_status"},
                                {"exit_code", 1},
                                {"ok", false},
                                {"stdout", ""},
                                {"stderr", "Service name was not safe to inspect."}});
      }
    }
    if (request.zom_port) {
      run("local_health", cmd::local_health(*request.zom_port), false);
      run("port_listener", cmd::port_listener(*request.zom_port), true);
    }
    if (auto domain = nonblank(request.domain)) {
      sections.push_back(public_health(*domain, secrets));
      // Strips trailing slashes as public_health() does, so both sections look at the same host.
      std::string d = *domain;
      while (!d.empty() && d.back() == '/') d.pop_back();
      run("reverse_proxy", cmd::reverse_proxy(d), true);
    }
    std::vector<std::string> paths;
    auto root = nonblank(request.remote_app_root);
    if (root) paths.push_back(*root);
    if (auto web = nonblank(request.web_root)) paths.push_back(*web);
    // The slug names the folder under /var/lib. The app root takes precedence: "/srv/apps/shop/"
    // gives "shop", and without a root the service "zom-shop" gives the same. A root of "/" leaves
    // it empty, and no data paths are added.
    std::string slug;
    if (root) {
      std::string r = *root;
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      slug = r.substr(r.rfind('/') + 1);
    } else if (service) {
      slug = str::starts_with(*service, "zom-") ? service->substr(4) : *service;
    }
    if (!slug.empty() && is_safe_unit_name(slug)) {
      paths.push_back("/var/lib/" + slug + "/data");
      paths.push_back("/var/lib/" + slug + "/storage");
    }
    // Drops repeats, for instance when the web root equals the app root, while keeping the order
    // in which the paths were added.
    std::vector<std::string> listed;
    for (const auto& p : paths) {
      if (listed.size() == 4) break;
      if (str::trim(p).empty() || std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
      listed.push_back(p);
    }
    if (!listed.empty()) run("app_paths", cmd::app_paths(listed), true);

    // "ok" here means that the collection finished; what was found to be wrong is in the summary.
    return json{{"status", "ok"},
                {"generated_at", utc_with_offset()},
                {"target", target_of(request, service)},
                {"summary", diagnostics_summary(sections)},
                {"sections", sections}};
  } catch (const std::exception& e) {
    return json{{"status", "error"}, {"error", sanitize_diagnostics_text(e.what(), secrets)}};
  }
}

namespace {

// Absent, null and non-text values all become nullopt, so callers need not tell them apart.
std::optional<std::string> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

http::Response service_status_route(Services& s, http::Request& req) {
  auto org = current_org_id_open(s, req);
  json body = req.valid_body();
  CredentialFields fields;
  // Host, port and username are read without a check because ssh_target_fields() makes them
  // required or gives a default.
  fields.host = str::trim(body["host"].get<std::string>());
  fields.port = body["port"].get<int>();
  fields.username = str::trim(body["username"].get<std::string>());
  fields.password = optional_text(body, "password");
  fields.private_key = optional_text(body, "private_key");
  fields.connection_id = optional_text(body, "connection_id");
  fields.org_id = org;
  remote::SSHCredentials creds = ssh_credentials_from_request(fields);
  json result = service_status(creds);
  std::vector<std::string> secrets = secrets_from_ssh(creds, fields);
  // Iterates by reference, so the cleaned lines replace the originals inside the result that is
  // sent.
  for (auto& rec : result["services"]) {
    json logs = json::array();
    for (const auto& line : rec["recent_logs"])
      logs.push_back(sanitize_diagnostics_text(line.get<std::string>(), secrets));
    rec["recent_logs"] = logs;
  }
  return http::Response::json_body(result);
}

http::Response diagnostics_route(Services& s, http::Request& req) {
  auto org = current_org_id_open(s, req);
  json body = req.valid_body();
  DiagnosticsRequest d;
  d.host = body["host"].get<std::string>();
  d.port = body["port"].get<int>();
  d.username = body["username"].get<std::string>();
  d.password = optional_text(body, "password");
  d.private_key = optional_text(body, "private_key");
  d.connection_id = optional_text(body, "connection_id");
  d.project_name = optional_text(body, "project_name");
  d.domain = optional_text(body, "domain");
  d.service_name = optional_text(body, "service_name");
  // The field is nullable, so the type is tested before it is read; a null leaves the port unset
  // and skips both port sections.
  if (body["zom_port"].is_number_integer()) d.zom_port = body["zom_port"].get<int>();
  d.remote_app_root = optional_text(body, "remote_app_root");
  d.web_root = optional_text(body, "web_root");
  d.log_lines = body["log_lines"].get<int>();
  json bundle = collect_diagnostics_bundle(d, org);
  // Only a bundle that could not be collected gives 500. Failed sections, including a refused SSH
  // connection, still answer 200.
  return http::Response::json_body(bundle, bundle.value("status", "") == "error" ? 500 : 200);
}

// Shared by both request schemas. Each call builds a new vector, so the fields appended for
// diagnostics do not reach the service status schema.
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
      .guarded()
      .sensitive();
  auto fields = ssh_target_fields();
  for (auto f : {http::str_field("project_name").nullable().max_len(http::kMaxNameChars),
                 http::str_field("domain").nullable().max_len(http::kMaxNameChars),
                 http::any_field("service_name")
                     .describe("Systemd service name (text; blank means none)")
                     .check([](json& v) -> std::optional<std::string> {
                       // Unquoted JSON values are accepted as text: 123 becomes "123" and true
                       // becomes "true". The check writes through v, so diagnostics_route() sees
                       // the trimmed name, or null for a blank one.
                       if (v.is_number() || v.is_boolean()) v = v.dump();
                       if (!v.is_string()) return "Input should be a valid string";
                       std::string t = str::trim(v.get<std::string>());
                       if (t.size() > http::kMaxNameChars) return "String should have at most 255 characters";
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
      .guarded()
      .sensitive();
}

}  // namespace zom::deploy
