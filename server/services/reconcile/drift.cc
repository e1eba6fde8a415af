/*
 * Turns the raw readings of a server check into JSON and compares them with what the server should
 * look like. The expected state is built from a request and, when there is one, an install
 * snapshot; the parse functions turn probe output into the records that make up the actual state.
 * compute_drift then runs four groups of rules over the two states, each appending its items to
 * one shared list, and derives the overall status from their severities. Nothing is kept between
 * calls, and odd input mostly becomes null or an empty list, which the rules then skip or count as
 * a failed reading.
 */
#include "services/reconcile/drift.h"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/lines.h"
#include "base/strings.h"

namespace zom::reconcile {

namespace ja = json_access;

namespace {

// The limit counts bytes, not characters; a shorter text comes back unchanged.
std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// "/" when nothing is left once the trailing "/" are gone.
std::string clean_dir(std::string d) {
  // Trimming comes first so that blanks after the last "/" do not hide it. The loop stops at one
  // character: "/opt/tessaryn/" gives "/opt/tessaryn", while "///" stays "/".
  d = str::trim(d);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "/" : d;
}

// The host name of an address ("http://" put in front when it has no scheme); empty when none.
std::string host_of_url(const std::string& url) {
  std::string u = str::trim(url);
  if (u.empty()) return "";
  if (u.find("://") == std::string::npos) u = "http://" + u;
  std::string rest = u.substr(u.find("://") + 3);
  // An address without a path, query or fragment gives npos, and substr then takes the whole rest.
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // The last "@" ends the user part, so an "@" inside a password does not end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 address has colons of its own, so it is read between its brackets before the port is
  // cut at a colon: "[::1]:8090" gives "::1". Without a closing bracket, everything after the
  // opening one is taken.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return str::lower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  return str::lower(authority.substr(0, authority.find(':')));
}

// A value kept only when it is text.
json text_or_null(const json& v) { return v.is_string() ? v : json(nullptr); }

// A value turned into its text form; null stays null.
json text_form(const json& v) {
  if (v.is_null()) return nullptr;
  // Text is passed through because dump() would put quotes around it; a number 7 becomes "7", so
  // build ids compare as text whichever way they were written.
  return v.is_string() ? v : json(v.dump());
}

// Every drift item has this shape. The severity is more than a label: drift_status derives the
// overall status from it.
json item(const char* code, const char* severity, json expected, json actual, std::string message) {
  return {{"code", code},
          {"severity", severity},
          {"expected", std::move(expected)},
          {"actual", std::move(actual)},
          {"message", std::move(message)}};
}

}  // namespace

json build_expected_state(const std::string& install_dir, const std::string& host, std::optional<int> frontend_port,
                          const std::optional<json>& snapshot) {
  // A snapshot that is no object is read as an empty one, so its fields come out null instead of
  // throwing.
  json snap = snapshot && snapshot->is_object() ? *snapshot : json::object();
  json resolved = ja::member(snap, "install_resolved");
  if (!resolved.is_object()) resolved = json::object();

  // The port of the request wins over the one in the snapshot; the snapshot's counts only when it
  // is an integer.
  json port = frontend_port ? json(*frontend_port) : json(nullptr);
  if (!frontend_port) {
    json p = ja::member(snap, "frontend_port");
    if (p.is_number_integer()) port = p;
  }
  json open_url = text_or_null(ja::member(snap, "open_url"));
  // The fallback to install_resolved is taken only for null. A version that is present but not
  // text is not replaced by it and ends as null below, whereas a build id of another type is
  // turned into text.
  json version = ja::member(snap, "target_app_version");
  if (version.is_null()) version = ja::member(resolved, "backend_health_version");
  json build = ja::member(snap, "target_build_id");
  if (build.is_null()) build = ja::member(resolved, "backend_health_build_id");
  // A single service name becomes a list of one, "backend" giving ["backend"]. Anything else that
  // is no list becomes null, which stack_drift takes as nothing to check.
  json services = ja::member(resolved, "compose_services");
  if (services.is_string()) services = json::array({services});
  else if (!services.is_array()) services = nullptr;

  // At most one domain is listed: the host of open_url, or else the trimmed host of the request.
  // When both are empty the list stays empty and the missing-domain rule does not apply.
  json domains = json::array();
  std::string from_url = open_url.is_string() ? host_of_url(open_url.get<std::string>()) : "";
  if (!from_url.empty()) domains.push_back(from_url);
  else if (!str::trim(host).empty()) domains.push_back(str::trim(host));

  return {{"install_dir", install_dir},   {"frontend_port", port},
          {"open_url", open_url},         {"version", text_or_null(version)},
          {"build_id", text_form(build)}, {"compose_services", services},
          {"domains", domains},           {"source", snapshot ? "snapshot" : "request_only"}};
}

// The first colon followed by digits and a blank is the local port, since the local address stands
// before the peer's. The set sorts the ports and merges one that listens on both IPv4 and IPv6.
json parse_listening_ports(const std::string& table) {
  static const std::regex port_re(R"(:(\d+)\s)");
  std::set<long long> ports;
  for (const auto& line : str::lines(table)) {
    // The state word has to start within the first 20 characters, so a LISTEN further along a line
    // does not count.
    size_t at = line.find("LISTEN");
    if (at == std::string::npos || at >= 20) continue;
    std::smatch m;
    // The added blank lets a port at the very end of a line match the pattern. It is a named
    // string because the match results point into it.
    std::string padded = line + " ";
    if (!std::regex_search(padded, m, port_re)) continue;
    std::string digits = m[1].str();
    // The length limit keeps std::stoll from throwing on a run of digits too long for its type.
    if (digits.size() > 6) continue;
    ports.insert(std::stoll(digits));
  }
  json out = json::array();
  for (long long p : ports) out.push_back(p);
  return out;
}

json parse_compose_services(const std::string& table) {
  json out = json::array();
  for (const auto& line : str::lines(table)) {
    if (str::trim(line).empty() || line.rfind("NAME", 0) == 0) continue;
    std::string t = str::trim(line);
    // The name ends at the first blank or tab; a line of one word is all name.
    std::string name = t.substr(0, t.find_first_of(" \t"));
    out.push_back({{"name", name}, {"line", cut(line, 500)}});
  }
  return out;
}

json parse_local_health(int exit_code, const std::string& out) {
  std::string raw = str::trim(out);
  // The record starts as a failure, and every early return leaves it so while raw still shows what
  // the probe printed.
  json record = {
      {"ok", false}, {"version", nullptr}, {"build_id", nullptr}, {"status", nullptr}, {"raw", cut(raw, 2000)}};
  if (exit_code != 0 || raw.empty()) return record;
  json body = json_reader::parse_or_discarded<json>(raw);
  if (body.is_discarded() || !body.is_object()) return record;
  record["status"] = text_or_null(ja::member(body, "status"));
  record["version"] = text_or_null(ja::member(body, "version"));
  record["build_id"] = text_form(ja::member(body, "build_id"));
  // Only the exact text "healthy" passes; a null status compares unequal.
  record["ok"] = record["status"] == "healthy";
  return record;
}

json parse_proxy_paths(const std::string& out) {
  json caddy = json::array(), nginx = json::array();
  std::set<std::string> seen;
  bool any = false;
  for (const auto& line : str::lines(out)) {
    std::string p = str::trim(line);
    if (p.empty()) continue;
    // Set before duplicates and unsorted paths drop out, so a path that fits neither list still
    // gives "configs_found".
    any = true;
    if (!seen.insert(p).second) continue;
    // Caddy is tested first; a path that matches both goes to its list alone.
    if (p.find("/caddy") != std::string::npos) caddy.push_back(p);
    else if (p.find("nginx") != std::string::npos) nginx.push_back(p);
  }
  return {{"caddy", caddy}, {"nginx", nginx}, {"status", any ? "configs_found" : "no_match"}};
}

json unknown_proxy() { return {{"caddy", json::array()}, {"nginx", json::array()}, {"status", "unknown"}}; }

// compute_drift returns no items without SSH, so this one is built apart from the rules.
json ssh_unreachable_item() {
  return item("ssh_unreachable", "error", "ssh session", "failed", "Could not open SSH session to the server.");
}

namespace {

// The install tree and its compose file.
void install_drift(const json& expected, const json& actual, json& items) {
  std::string dir = clean_dir(ja::written_text(expected, "install_dir"));
  // A missing reading counts as false here and for the compose file, so a probe that left no
  // answer is reported as an absence.
  if (!ja::boolean(actual, "install_dir_exists").value_or(false))
    items.push_back(item("install_dir_missing", "error", ja::member(expected, "install_dir"), nullptr,
                         "Install directory not found on host."));
  // The root directory is written as empty, otherwise the path would begin with "//install".
  if (!ja::boolean(actual, "compose_file_present").value_or(false))
    items.push_back(item("compose_missing", "error", (dir == "/" ? "" : dir) + "/install/docker-compose.yml", nullptr,
                         "Compose file not found."));
}

// The frontend port among the listening ones, and each expected compose service's row.
void stack_drift(const json& expected, const json& actual, json& items) {
  json port = ja::member(expected, "frontend_port");
  json ports = ja::member(actual, "listening_ports");
  if (!ports.is_array()) ports = json::array();
  // An unknown expected port is not checked. With a known one, an empty or missing port list
  // counts as not listening.
  if (port.is_number_integer() && std::find(ports.begin(), ports.end(), port) == ports.end()) {
    std::vector<std::string> first;
    // The item names at most 20 of the ports found, such as "22,8090".
    for (const auto& p : ports) {
      if (first.size() >= 20) break;
      first.push_back(p.dump());
    }
    std::string p = port.dump();
    items.push_back(item("port_not_listening", "warning", p,
                         first.empty() ? json(nullptr) : json(str::join(first, ",")),
                         "Expected frontend port " + p + " is not in listening TCP ports (ss)."));
  }
  json services = ja::member(expected, "compose_services");
  std::string table = ja::written_text(actual, "compose_ps_raw");
  // Without a compose table there is nothing to judge the services by, so none is reported.
  if (!services.is_array() || services.empty() || str::trim(table).empty()) return;
  std::vector<std::string> rows = str::lines(table);
  for (const auto& s : services) {
    std::string name = str::trim(ja::as_text(s));
    if (name.empty()) continue;
    for (const auto& row : rows) {
      // The name may stand anywhere in the row, as "backend" does in "t-backend-1". The first row
      // holding it decides, because of the break below; a service without a row adds nothing.
      if (row.find(name) == std::string::npos) continue;
      std::string low = str::lower(row);
      if (low.find("exited") != std::string::npos || low.find("dead") != std::string::npos ||
          low.find("restarting") != std::string::npos) {
        items.push_back(item("compose_service_not_running", "warning", name, cut(str::trim(row), 200),
                             "Compose service " + name + " may not be running normally."));
      }
      break;
    }
  }
}

// Version and build, and /health from the host and from here.
void health_drift(const json& expected, const json& actual, json& items) {
  // Both sides are trimmed before comparing. A difference is a warning, a version missing on the
  // host is only info, and without an expected version neither item is made.
  auto ev = ja::trimmed_written_text(expected, "version"), av = ja::trimmed_written_text(actual, "version");
  if (ev && av && *ev != *av)
    items.push_back(
        item("version_mismatch", "warning", *ev, *av, "Version on host /health differs from expected snapshot."));
  else if (ev && !av)
    items.push_back(item("version_unknown", "info", *ev, nullptr, "Could not read version from local /health."));

  // A build id missing on either side is passed over, and a difference is only info.
  auto eb = ja::trimmed_written_text(expected, "build_id"), ab = ja::trimmed_written_text(actual, "build_id");
  if (eb && ab && *eb != *ab)
    items.push_back(item("build_mismatch", "info", *eb, *ab, "Build id differs between expected and actual /health."));

  json health = ja::member(actual, "health");
  if (!ja::boolean(health, "ok").value_or(false))
    items.push_back(item("health_local_failed", "error", "healthy", ja::member(health, "status"),
                         "Local /health on target is not healthy or unreachable."));

  json pub = ja::member(actual, "public_health");
  if (!ja::boolean(pub, "ok").value_or(false)) {
    // The public version is compared only when the public check succeeded, so a failed check
    // yields one item and not two.
    items.push_back(item("health_public_failed", "warning", "reachable", ja::member(pub, "error"),
                         "Public /health from control plane failed (firewall/DNS/common)."));
  } else if (auto pv = ja::trimmed_written_text(pub, "version"); ev && pv && *ev != *pv) {
    items.push_back(
        item("public_health_version_mismatch", "warning", *ev, *pv, "Public /health version differs from expected."));
  }
}

// The reverse proxy's sites, and records too thin to compare with.
void proxy_and_records_drift(const json& expected, const json& actual, json& items) {
  json domains = ja::member(expected, "domains");
  std::string proxy = ja::written_text(ja::member(actual, "reverse_proxy"), "status");
  // Only "no_match" means the proxy was searched without result; "unknown" gets its own item
  // because the search itself gave no answer.
  if (domains.is_array() && !domains.empty() && proxy == "no_match")
    items.push_back(item("reverse_proxy_domain_missing", "info", domains[0], "not found in /etc/caddy or /etc/nginx",
                         "No proxy config snippet referencing the expected host was found (lightweight grep)."));
  else if (proxy == "unknown")
    items.push_back(
        item("reverse_proxy_unknown", "info", nullptr, nullptr, "Could not determine reverse proxy presence."));

  if (ja::written_text(expected, "source") == "request_only" && !ja::trimmed_written_text(expected, "version"))
    items.push_back(item("expected_state_incomplete", "info", nullptr, nullptr,
                         "No matching install snapshot for this host — expected version/services may be incomplete."));
}

// A failed scan outranks whatever was found. Otherwise one error or warning is enough for
// "drift_detected", items of other severities alone give "partial_unknown", and an empty list
// gives "in_sync".
std::string drift_status(const json& items, bool scan_ok) {
  if (!scan_ok) return "scan_failed";
  bool serious = false, info = false;
  for (const auto& i : items) {
    std::string sev = ja::written_text(i, "severity");
    if (sev == "error" || sev == "warning") serious = true;
    else info = true;
  }
  return serious ? "drift_detected" : (info ? "partial_unknown" : "in_sync");
}

}  // namespace

std::pair<json, std::string> compute_drift(const json& expected, const json& actual, bool ssh_ok, bool scan_ok) {
  // Returning before the rules matters: without SSH there are no readings, and the rules would
  // report each missing one as drift.
  if (!ssh_ok) return {json::array(), "unreachable"};
  json items = json::array();
  // The order of these calls is the order of the items, which the tests compare exactly.
  install_drift(expected, actual, items);
  stack_drift(expected, actual, items);
  health_drift(expected, actual, items);
  proxy_and_records_drift(expected, actual, items);
  return {items, drift_status(items, scan_ok)};
}

}  // namespace zom::reconcile
