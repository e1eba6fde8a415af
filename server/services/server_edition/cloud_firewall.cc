/*
 * Finds the cloud server that owns the install host's IPv4 address and makes sure the firewalls
 * applied to it list the wanted TCP port. Control runs from add_tcp_ingress_for_host() into run(),
 * which checks the settings, resolves the host, matches the server, collects its firewall ids and
 * calls open_port() for them in turn. Expected refusals travel back as FirewallResult values,
 * while transport failures and bad answers are thrown as ApiError and turned into a result at the
 * outer edge.
 */
#include "services/server_edition/cloud_firewall.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"

namespace zom::server_edition {

namespace ja = json_access;
using json = nlohmann::ordered_json;

// Trailing slashes are cut because request paths begin with one: a base ending in "/v1/" becomes
// "/v1", and "/servers" then follows with a single slash. An empty address setting keeps the
// default base.
CloudFirewallSettings CloudFirewallSettings::from(const Environment& env) {
  CloudFirewallSettings s;
  s.token = env.hetzner_api_token;
  if (!env.hetzner_api_url.empty()) s.base_url = env.hetzner_api_url;
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  return s;
}

namespace {

auto& logger() { return log::named<"zom.server_edition.cloud_firewall">(); }

// An HTTP or connection failure of the API: logged as a warning, answered as "Hetzner Cloud API error: …".
struct ApiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the first address of the lookup, even if the name has several. On failure the host text
// itself comes back; it then matches no server address, and the user sees that text in the "no
// server" message.
std::string first_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return host;
  char buf[INET_ADDRSTRLEN] = {0};
  // The cast holds because the hints ask for AF_INET, so the entries carry a sockaddr_in.
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  std::string out = ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) ? std::string(buf) : host;
  ::freeaddrinfo(res);
  return out;
}

class Api {
 public:
  explicit Api(const CloudFirewallSettings& s) : s_(s) {}

  // Throws only when no HTTP answer arrived. Error statuses are returned, so callers can give some
  // of them a message of their own. A null body means none is sent.
  outbound::HttpResult call(const std::string& method, const std::string& path, const json& body = json()) {
    outbound::HttpRequest req;
    req.method = method;
    req.url = s_.base_url + path;
    req.headers = {{"Authorization", "Bearer " + s_.token}, {"Accept", "application/json"}};
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body.dump();
    }
    req.timeout = std::chrono::seconds(45);
    auto res = outbound::send(req);
    if (!res.ok()) throw ApiError(std::string(outbound::failure_name(res.failure)) + " for " + method + " " + path);
    return res;
  }

  json get_json(const std::string& path) {
    auto res = call("GET", path);
    if (res.status >= 400) throw ApiError(std::to_string(res.status) + " for GET " + path);
    // Unparsable text yields a discarded value, which is not an object, so the next check covers
    // both broken JSON and the wrong shape.
    json v = json_reader::parse_or_discarded<json>(res.body);
    if (!v.is_object()) throw ApiError("answer of GET " + path + " is not a JSON object");
    return v;
  }

 private:
  // A reference, so the settings must outlive this object; run() keeps it as a local beside its
  // own settings parameter.
  const CloudFirewallSettings& s_;
};

// Ids are compared and put into URLs as text, so the number 7 and the string "7" count as the same
// id. A null gives an empty string.
std::string id_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

// The account's server whose public IPv4 is the install host's; null when none is.
json server_with_ipv4(const json& servers, const std::string& ipv4) {
  if (!servers.is_object() || !servers.contains("servers") || !servers["servers"].is_array()) return json();
  for (const auto& sv : servers["servers"]) {
    // Walks public_net, ipv4, ip one step at a time. A server that lacks a step, or has null
    // there, is passed over instead of raising a JSON type error.
    const json* ip = &sv;
    for (const char* k : {"public_net", "ipv4", "ip"}) {
      if (!ip->is_object() || !ip->contains(k)) {
        ip = nullptr;
        break;
      }
      ip = &(*ip)[k];
    }
    if (ip && ip->is_string() && ip->get<std::string>() == ipv4) return sv;
  }
  return json();
}

// The ids of the firewalls applied to the server, each once, in the account's order.
std::vector<std::string> firewalls_of(const json& firewalls, const std::string& server_id) {
  std::vector<std::string> ids;
  if (!firewalls.contains("firewalls") || !firewalls["firewalls"].is_array()) return ids;
  for (const auto& fw : firewalls["firewalls"]) {
    if (!fw.is_object() || !fw.contains("applied_to") || !fw["applied_to"].is_array()) continue;
    for (const auto& a : fw["applied_to"]) {
      if (!a.is_object() || ja::written_text(a, "type") != "server") continue;
      if (!a.contains("server") || !a["server"].is_object()) continue;
      if (id_text(a["server"].value("id", json())) != server_id) continue;
      std::string id = id_text(fw.value("id", json()));
      // The same firewall listed twice must not be processed twice. The break below stops at the
      // first matching attachment, as one is enough.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      break;
    }
  }
  return ids;
}

// One firewall allows inbound TCP on the port: a note of what was done, or the refusal of the API.
std::variant<std::string, FirewallResult> open_port(Api& api, const std::string& id, const std::string& port_text) {
  json fw = api.get_json("/firewalls/" + id).value("firewall", json::object());
  std::string name = ja::written_text(fw, "name");
  if (name.empty()) name = id;
  json rules = fw.value("rules", json::object());
  json ingress = rules.is_object() ? rules.value("ingress", json::array()) : json::array();
  json egress = rules.is_object() ? rules.value("egress", json::array()) : json::array();
  if (!ingress.is_array()) ingress = json::array();
  if (!egress.is_array()) egress = json::array();
  bool allowed = false;
  for (const auto& r : ingress) {
    // Ports are compared as text, so "8080" matches only a rule for exactly that port; a range
    // such as "8000-9000" does not count, and a rule of its own is added.
    if (r.is_object() && ja::written_text(r, "protocol") == "tcp" &&
        ja::scalar_text(r, "port").value_or("") == port_text)
      allowed = true;
  }
  if (allowed) return "Firewall “" + name + "”: TCP/" + port_text + " already allowed.";
  ingress.push_back({{"description", "Tessaryn (remote install)"},
                     {"direction", "in"},
                     {"protocol", "tcp"},
                     {"port", port_text},
                     {"source_ips", {"0.0.0.0/0", "::/0"}}});
  auto res = api.call("POST", "/firewalls/" + id + "/actions/set_rules",
                      {{"rules", {{"ingress", ingress}, {"egress", egress}}}});
  if (res.status >= 400) {
    std::string body = res.body.size() > 500 ? res.body.substr(0, 500) : res.body;
    // Returned rather than thrown, so run() can pass this text on unchanged, without the generic
    // API error prefix. At most 500 bytes of the answer are quoted.
    return FirewallResult{
        false, "Hetzner Cloud: set_rules failed for “" + name + "”: " + std::to_string(res.status) + " " + body};
  }
  return "Firewall “" + name + "”: added inbound TCP " + port_text + ".";
}

FirewallResult run(const CloudFirewallSettings& s, const std::string& host, int port) {
  if (str::trim(s.token).empty()) {
    return {false,
            "Hetzner Cloud: set HETZNER_API_TOKEN or HCLOUD_TOKEN on the Tessaryn backend (the machine running the "
            "installer), then enable the checkbox again."};
  }
  std::string h = str::trim(host);
  if (h.empty()) return {false, "Hetzner Cloud: could not resolve install host to an IPv4 address."};
  // Must come before the first call, since call() puts the token into the headers of each request
  // it sends.
  if (!outbound::may_carry_secret(s.base_url + "/")) {
    return {false, "Hetzner Cloud: the API address must use https (http only on a loopback host)."};
  }
  std::string ipv4 = first_ipv4(h);
  Api api(s);
  // Uses call() instead of get_json() so that a 401 can be reported as a rejected token rather
  // than as a general API error.
  auto servers_res = api.call("GET", "/servers?per_page=100");
  if (servers_res.status == 401) return {false, "Hetzner Cloud: API token rejected (401)."};
  if (servers_res.status >= 400) throw ApiError(std::to_string(servers_res.status) + " for GET /servers");
  // An answer that is not valid JSON also ends as null here, and so is reported as no matching
  // server.
  json server = server_with_ipv4(json_reader::parse_or_discarded<json>(servers_res.body), ipv4);
  if (server.is_null()) {
    return {false, "Hetzner Cloud: no server with public IPv4 " + ipv4 + " in this account (host '" + h +
                       "'). Use the droplet's public IP as the install host, or check the token's project."};
  }
  std::string server_id = id_text(server.value("id", json()));
  std::string server_name = ja::written_text(server, "name");
  if (server_name.empty()) server_name = server_id;

  std::vector<std::string> ids = firewalls_of(api.get_json("/firewalls?per_page=100"), server_id);
  if (ids.empty()) {
    return {false, "Hetzner Cloud: server " + server_name +
                       " has no Cloud Firewall attached. Attach a firewall in the console, then re-run this step or "
                       "open the port manually."};
  }
  std::vector<std::string> notes;
  for (const auto& id : ids) {
    auto done = open_port(api, id, std::to_string(port));
    // The first refusal ends the run. Firewalls handled before it keep their new rule, and their
    // notes are dropped from the message. The port is matched afresh on a rerun, so those report
    // it as already allowed.
    if (auto* refused = std::get_if<FirewallResult>(&done)) return *refused;
    notes.push_back(std::get<std::string>(done));
  }
  return {true, str::join(notes, " ")};
}

}  // namespace

FirewallResult add_tcp_ingress_for_host(const CloudFirewallSettings& settings, const std::string& host, int port) {
  try {
    return run(settings, host, port);
  } catch (const ApiError& e) {
    logger()->warn("Hetzner Cloud API error: {}", e.what());
    return {false, std::string("Hetzner Cloud API error: ") + e.what()};
  } catch (const std::exception& e) {
    logger()->error("Hetzner Cloud firewall helper failed: {}", e.what());
    return {false, std::string("Hetzner Cloud: ") + e.what()};
  }
}

}  // namespace zom::server_edition
