/*
 * Decides which pages of other origins may call the server, and writes the headers that tell the
 * browser so. from_config builds a CorsPolicy, whose origin_allowed decides both for preflight
 * answers and for the headers on normal ones. The pairing functions are a second path that does
 * not consult the policy: they echo the caller's origin, leave out credentials, and keep a mark in
 * the request's ctx. The loopback checks use neither path and depend only on their argument.
 */
#include "http/cors.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "base/strings.h"

namespace zom::http {

namespace {
// A lone string counts as a list of one. An array replaces the fallback even when empty, and its
// non-string items are dropped: ["a", 5] gives ["a"]. Null and other types give the fallback.
std::vector<std::string> as_list(const nlohmann::ordered_json& v, std::vector<std::string> fallback) {
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) return fallback;
  std::vector<std::string> out;
  for (const auto& x : v)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return true;
  return false;
}
}  // namespace

const std::vector<std::string> CorsPolicy::kDevelopmentOrigins = {"http://localhost:3000", "http://localhost:5173"};

CorsPolicy CorsPolicy::from_config(const nlohmann::ordered_json& c, int port) {
  CorsPolicy p;
  p.port = port;
  if (!c.is_object()) return p;
  if (c.contains("enabled") && c["enabled"].is_boolean()) p.enabled = c["enabled"].get<bool>();
  p.origins = as_list(c.value("origins", nlohmann::ordered_json()), {});
  // An empty array switches the development origins off, while a missing key keeps them. The list
  // has no effect until the caller sets local_mode, which is not filled in here.
  p.local_origins = as_list(c.value("local_origins", nlohmann::ordered_json()), kDevelopmentOrigins);
  std::string rx;
  if (c.contains("origin_regex") && c["origin_regex"].is_string()) rx = c["origin_regex"].get<std::string>();
  else if (c.contains("originRegex") && c["originRegex"].is_string()) rx = c["originRegex"].get<std::string>();
  // A pattern that std::regex cannot compile leaves origin_regex unset, just as an empty one does,
  // so it admits no origin.
  if (!rx.empty()) {
    try {
      p.origin_regex = std::regex(rx);
    } catch (...) {
    }
  }
  if (c.contains("credentials") && c["credentials"].is_boolean()) p.credentials = c["credentials"].get<bool>();
  p.methods = as_list(c.value("methods", nlohmann::ordered_json()), {"*"});
  p.headers = as_list(c.value("headers", nlohmann::ordered_json()), {"*"});
  return p;
}

bool CorsPolicy::wildcard() const { return contains(origins, "*"); }

bool CorsPolicy::origin_allowed(const std::string& origin) const {
  // "null" is what sandboxed frames and local files send: no page of ours, whatever is configured.
  if (origin.empty() || origin == "null") return false;
  if (origin == "tessaryn://localhost") return true;
  if (port > 0 &&
      (origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port)))
    return true;
  // "*" is passed over here because it is not an origin: the last rule decides on it, and with
  // credentials on it admits nothing.
  for (const auto& o : origins)
    if (o != "*" && o == origin) return true;
  // local_mode is tested first because calling an empty std::function throws. It is then called
  // only for a listed origin.
  if (local_mode && contains(local_origins, origin) && local_mode()) return true;
  // regex_match needs the pattern to cover the whole origin, so one that spells out a host does
  // not admit a longer name beginning with it.
  if (origin_regex && std::regex_match(origin, *origin_regex)) return true;
  // A bare "*" without credentials lets any origin read public answers.
  return wildcard() && !credentials;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ipv4_loopback(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_host(const std::string& host_header) {
  std::string_view h = host_header;
  std::string name;
  std::string_view rest;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    in6_addr a{};
    // Only the text between the brackets is parsed: for "[::1]:80" close is 4, which gives "::1"
    // here and leaves ":80" as rest.
    if (::inet_pton(AF_INET6, std::string(h.substr(1, close - 1)).c_str(), &a) != 1 || !IN6_IS_ADDR_LOOPBACK(&a))
      return false;
    rest = h.substr(close + 1);
  } else {
    auto colon = h.find(':');
    name = str::lower(std::string(h.substr(0, colon)));
    if (name != "localhost" && !ipv4_loopback(name)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (rest.empty()) return true;
  // Only a port may follow the name: ":" and 1 to 65535.
  auto port = rest.substr(1);
  if (rest.front() != ':' || !all_digits(port) || port.size() > 5) return false;
  // At most five digits get this far, so stoi cannot overflow: 99999 converts and then fails the
  // range test.
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

bool is_loopback_address(const std::string& ip) {
  if (ipv4_loopback(ip)) return true;
  in6_addr a{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

std::optional<Response> cors_preflight(const CorsPolicy& p, const Request& req) {
  if (!p.enabled || req.method != "OPTIONS") return std::nullopt;
  auto origin = req.header("Origin");
  auto want_method = req.header("Access-Control-Request-Method");
  if (!origin || !want_method) return std::nullopt;
  Response res;
  res.content_type = "text/plain; charset=utf-8";
  res.set_header("Vary", "Origin");
  bool method_ok = contains(p.methods, "*") || contains(p.methods, str::upper(*want_method));
  if (!p.origin_allowed(*origin) || !method_ok) {
    res.status = 400;
    // When origin and method both fail, the body names the origin; the method is named only if the
    // origin passes.
    res.body = "Disallowed CORS origin";
    if (p.origin_allowed(*origin)) res.body = "Disallowed CORS method";
    return res;
  }
  res.status = 200;
  res.body = "OK";
  // The origin itself is echoed, not "*", since browsers reject "*" on answers to requests with
  // credentials.
  res.set_header("Access-Control-Allow-Origin", *origin);
  if (p.credentials) res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", contains(p.methods, "*")
                                                     ? "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"
                                                     : str::join(p.methods, ", "));
  auto want_headers = req.header("Access-Control-Request-Headers");
  // With "*" the headers the browser asked for are echoed, if it asked for any. An explicit list
  // is sent whole, whatever was asked.
  if (contains(p.headers, "*")) {
    if (want_headers) res.set_header("Access-Control-Allow-Headers", *want_headers);
  } else {
    res.set_header("Access-Control-Allow-Headers", str::join(p.headers, ", "));
  }
  res.set_header("Access-Control-Max-Age", "600");
  return res;
}

void cors_decorate(const CorsPolicy& p, const Request& req, Response& res) {
  if (!p.enabled) return;
  auto origin = req.header("Origin");
  // An origin that is not allowed gets no error here: the answer stays as it is, and without the
  // header the browser withholds it from the page.
  if (!origin || !p.origin_allowed(*origin)) return;
  res.set_header("Access-Control-Allow-Origin", *origin);
  if (p.credentials) res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Vary", "Origin");
}

namespace {
constexpr const char* kForeignPairingCall = "http.foreign_pairing_call";
}  // namespace

Response pairing_preflight(const Request& req, const std::string& origin) {
  Response res;
  res.content_type = "text/plain; charset=utf-8";
  res.set_header("Vary", "Origin");
  std::string method = str::upper(req.header("Access-Control-Request-Method").value_or(""));
  // Empty items pass, so a missing header or a stray comma is no refusal, while "Authorization,
  // X-Team" fails at x-team.
  for (const auto& h : str::split(req.header("Access-Control-Request-Headers").value_or(""), ',')) {
    std::string name = str::lower(str::trim(h));
    if (!name.empty() && name != "authorization" && name != "content-type") {
      res.status = 400;
      res.body = "Disallowed CORS headers";
      return res;
    }
  }
  res.status = 200;
  res.body = "OK";
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Methods", method);
  res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
  res.set_header("Access-Control-Max-Age", "600");
  return res;
}

// Cookies removed here can no longer vouch for the caller, so this must run before anything reads
// them. is_foreign_pairing_call looks only for the key, not its value.
void admit_foreign_pairing_call(Request& req) {
  std::erase_if(req.headers, [](const auto& h) { return str::iequals(h.first, "Cookie"); });
  req.ctx[kForeignPairingCall] = true;
}

bool is_foreign_pairing_call(const Request& req) { return req.ctx.count(kForeignPairingCall) > 0; }

void pairing_decorate(const Request& req, Response& res) {
  auto origin = req.header("Origin");
  if (!origin) return;
  res.set_header("Access-Control-Allow-Origin", *origin);
  res.set_header("Vary", "Origin");
}

}  // namespace zom::http
