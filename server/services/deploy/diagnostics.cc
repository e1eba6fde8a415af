/*
 * Collects evidence about one deployed app and returns it as a single JSON bundle.
 * collect_diagnostics_bundle builds the login and the list of known secrets, opens one SSH
 * session, and turns each remote command's result, and that of an optional HTTPS request, into a
 * section. make_section redacts and shortens the text, so the secrets must be gathered before the
 * first section. diagnostics_summary reads the finished sections by name, so renaming a section
 * silently drops its warning. A check that exits non-zero becomes a failed section and the later
 * ones still run.
 */
#include "services/deploy/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "services/deploy/credentials.h"
#include "services/outbound/http_client.h"
#include "services/remote/commands/server_ops.h"
#include "services/remote/commands/service_checks.h"
#include "services/remote/output_text.h"

namespace zom::deploy {

namespace cmd = remote::commands;

namespace {

constexpr size_t kStdoutTail = 12000;
constexpr size_t kStderrTail = 4000;
constexpr size_t kPublicBodyChars = 2000;
constexpr auto kPublicHealthLimit = std::chrono::seconds(8);

auto& logger() { return log::named<"zom.deploy.diagnostics">(); }

using remote::no_carriage_returns;

std::vector<std::string> lines_of(const std::string& text) { return str::split(text, '\n'); }

// The last `n` characters (whole UTF-8 sequences) of the text.
std::string tail_chars(const std::string& text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a cut never splits a
    // sequence. With "aé" and n = 1, start moves from 2 to 1 and the result is "é".
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (count == n) break;
    ++count;
    i = start;
  }
  return text.substr(i);
}

}  // namespace

// ---- Diagnostics ----------------------------------------------------------------------------------

bool is_safe_unit_name(const std::string& name) {
  // The + refuses an empty name, and no blank, quote or slash is accepted: "zom-shop" passes, "zom
  // shop" does not. inspected_paths applies the same rule to folder names.
  static const std::regex safe(R"(^[A-Za-z0-9_.@-]+$)");
  return std::regex_match(name, safe);
}

std::string sanitize_diagnostics_text(const std::string& text, const std::vector<std::string>& secrets) {
  // The quoted forms come before the bare one, which stops at a blank or quote. $1 keeps the full
  // name, so MY_TOKEN_ID=abc still shows which setting was there.
  static const std::regex named(
      R"(\b([A-Za-z0-9_]*(?:PASSWORD|PASSWD|PWD|TOKEN|SECRET|API_KEY|PRIVATE_KEY|DATABASE_URL|FIREBASE)[A-Za-z0-9_]*)=("[^"]*"|'[^']*'|[^\s'"]+))",
      std::regex::icase);
  // Named values go first as well, so that a quoted value is replaced whole before the generic rules
  // cut it at its first blank.
  const std::string mark = std::string("$1=") + redact::kMark;
  // The inner pass sees the raw text; the outer one covers the NAME=value pairs standing in what
  // sanitize_output_text returns.
  return std::regex_replace(sanitize_output_text(std::regex_replace(text, named, mark), secrets), named, mark);
}

json diagnostics_summary(const json& sections) {
  static const std::regex percent(R"((\d+)%)");
  json warnings = json::array();
  json failed = json::array();
  // Returns the first section of that name, or nullptr when the check was not run. A check that
  // was not run therefore gives no warning.
  auto find = [&](const char* name) -> const json* {
    for (const auto& s : sections)
      if (s.value("name", "") == name) return &s;
    return nullptr;
  };
  if (const json* s = find("service_status")) {
    std::string text = str::lower(s->value("stdout", "") + "\n" + s->value("stderr", ""));
    // Compares whole trimmed lines, so a bare "failed" counts while a log sentence that merely
    // contains the word does not.
    auto has_line = [&](const std::string& word) {
      for (const auto& l : lines_of(text))
        if (str::trim(l) == word) return true;
      return false;
    };
    // Failed is tested first and excludes inactive, so the service adds at most one warning.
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
      // More than three digits already means 90 or above, and skipping std::stoi there keeps a
      // very long number from throwing. "89%" passes, "90%" warns, and the first hit ends the scan
      // so the warning appears once.
      if (digits.size() > 3 || std::stoi(digits) >= 90) {
        warnings.push_back("One or more disks are at or above 90% usage.");
        break;
      }
    }
  }
  for (const auto& s : sections)
    if (!s.value("ok", false)) failed.push_back(s.value("name", ""));
  // Status follows the warnings alone: a failed journal_logs section is listed in failed_sections
  // while status stays "ok".
  return json{{"status", warnings.empty() ? "ok" : "warning"}, {"warnings", warnings}, {"failed_sections", failed}};
}

namespace {

json make_section(const std::string& name, int exit_code, const std::string& out, const std::string& err,
                  const std::vector<std::string>& secrets) {
  // Redaction runs before the cut. Cutting first could leave half a secret, or a value without its
  // NAME=, which the rules would no longer recognise. The end of long output is what survives.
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

json public_health(const std::string& domain_text, const std::vector<std::string>& secrets) {
  std::string domain = str::trim(domain_text);
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  // No remote command stands behind this section, so exit code 1 is set by hand to mark it failed.
  if (!is_host_name(domain))
    return make_section("public_health", 1, "", "The domain is not a host name; no request was made.", secrets);
  std::string url = "https://" + domain + "/health";
  outbound::HttpResult r = outbound::send({.url = url,
                                           .timeout = kPublicHealthLimit,
                                           .max_answer_bytes = 1024 * 1024,
                                           .max_redirects = outbound::kMaxRedirects});
  if (!r.ok()) {
    // The masked error detail goes to the log; the section names only the kind of failure.
    logger()->warn("[deploy] Public health request to {} failed: {}", url, redact::mask_sensitive_str(r.error));
    return make_section("public_health", 1, "",
                        std::string("Request failed (") + outbound::failure_name(r.failure) + ")", secrets);
  }
  // 2xx and 3xx count as healthy: 302 gives exit code 0, 404 gives 1 and so a warning in the
  // summary.
  int code = r.status >= 200 && r.status < 400 ? 0 : 1;
  std::string body = r.body.substr(0, std::min(r.body.size(), kPublicBodyChars));
  return make_section("public_health", code, "GET " + url + "\nHTTP " + std::to_string(r.status) + "\n" + body, "",
                      secrets);
}

std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (!v || str::trim(*v).empty()) return std::nullopt;
  return str::trim(*v);
}

json target_of(const DiagnosticsRequest& r, const std::optional<std::string>& service) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // Absent values become null instead of being left out, so the target has the same members for
  // every request.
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

// The fixed offset is right only because the time is taken in UTC.
std::string utc_with_offset() { return local_time::iso(local_time::now_utc()) + "+00:00"; }

// The app's folders worth listing: its root and web root, its data and storage folders; four at most.
std::vector<std::string> inspected_paths(const DiagnosticsRequest& request, const std::optional<std::string>& service) {
  std::vector<std::string> paths;
  auto root = nonblank(request.remote_app_root);
  if (root) paths.push_back(*root);
  if (auto web = nonblank(request.web_root)) paths.push_back(*web);
  std::string slug;
  if (root) {
    std::string r = *root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // "/opt/shop/" gives "shop" and so /var/lib/shop/data and /var/lib/shop/storage. A root of "/"
    // gives an empty slug and adds neither. Without a root, the service "zom-shop" gives the same
    // "shop".
    slug = r.substr(r.rfind('/') + 1);
  } else if (service) {
    slug = str::starts_with(*service, "zom-") ? service->substr(4) : *service;
  }
  if (!slug.empty() && is_safe_unit_name(slug)) {
    paths.push_back("/var/lib/" + slug + "/data");
    paths.push_back("/var/lib/" + slug + "/storage");
  }
  std::vector<std::string> listed;
  for (const auto& p : paths) {
    if (listed.size() == 4) break;
    // Keeps the first of equal paths, so a web root equal to the app root is listed once.
    if (str::trim(p).empty() || std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
    listed.push_back(p);
  }
  return listed;
}

CredentialFields credential_fields(const DiagnosticsRequest& request, const tenant::Tenant& tenant) {
  CredentialFields fields{request, tenant};
  fields.host = str::trim(request.host);
  fields.username = str::trim(request.username);
  return fields;
}

}  // namespace

json collect_diagnostics_bundle(const remote::SavedConnections& connections, const remote::Executor& executor,
                                const DiagnosticsRequest& request, const tenant::Tenant& tenant) {
  CredentialFields fields = credential_fields(request, tenant);
  // Stays outside the try block so that its HttpError reaches the caller instead of becoming an
  // error body.
  remote::SSHCredentials creds = ssh_credentials_from_request(connections, fields);
  // Declared before the try block because the handler redacts with it; it is still empty there if
  // gathering the secrets was what threw.
  std::vector<std::string> secrets;
  try {
    secrets = secrets_from_ssh(connections, creds, fields);
    std::optional<std::string> service = nonblank(request.service_name);
    // 0 picks the default of 200; other values are clamped, so 10 becomes 50 and 5000 becomes
    // 1000.
    int log_lines = request.log_lines == 0 ? 200 : std::clamp(request.log_lines, 50, 1000);

    // One connection for every section; when it cannot be opened each SSH section carries the reason.
    std::optional<remote::Session> ssh;
    std::string connect_error;
    try {
      ssh.emplace(executor.open(creds));
    } catch (const std::exception& e) {
      connect_error = e.what();
    }
    json sections = json::array();
    // Appends one section per call, in call order. An exception from ssh->run is not caught here:
    // it reaches the outer handler, and the sections gathered so far are dropped.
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
      // The name is checked before it is put into any unit command. A refused name yields one
      // failed service_status section and no journal or unit text.
      if (is_safe_unit_name(*service)) {
        run("service_status", cmd::unit_status(*service), true);
        run("journal_logs", cmd::unit_journal(*service, log_lines), true);
        run("service_unit", cmd::unit_text(*service), true);
      } else {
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
      // Needs no SSH session, so it gives a real answer even when the connection could not be
      // opened.
      sections.push_back(public_health(*domain, secrets));
      std::string d = *domain;
      while (!d.empty() && d.back() == '/') d.pop_back();
      run("reverse_proxy", cmd::reverse_proxy(d), true);
    }
    std::vector<std::string> listed = inspected_paths(request, service);
    if (!listed.empty()) run("app_paths", cmd::app_paths(listed), true);

    // This "ok" says the bundle was collected; the app's own condition is in summary.
    return json{{"status", "ok"},
                {"generated_at", utc_with_offset()},
                {"target", target_of(request, service)},
                {"summary", diagnostics_summary(sections)},
                {"sections", sections}};
  } catch (const std::exception& e) {
    // Exception text can quote a command or login detail, so it passes the same redaction as the
    // sections.
    return http::status_error_body(sanitize_diagnostics_text(e.what(), secrets));
  }
}

}  // namespace zom::deploy
