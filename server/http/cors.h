// Browser access rules: allowed origins, preflight answers, Host and Origin checks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace zom::http {

struct CorsPolicy {
  bool enabled = true;
  // Origins allowed besides the UI's own; "*" allows any origin (never echoed with credentials
  // unless configured by name).
  std::vector<std::string> origins;
  // Origins allowed in local mode only (`cors.local_origins`; by default the web UI's development
  // server, http://localhost:3000 and http://localhost:5173), with the test of the mode.
  std::vector<std::string> local_origins;
  std::function<bool()> local_mode;
  std::optional<std::regex> origin_regex;
  bool credentials = true;
  std::vector<std::string> methods{"*"};
  std::vector<std::string> headers{"*"};
  int port = 0;  // the backend port, for the UI's own http origins

  static const std::vector<std::string> kDevelopmentOrigins;

  // Builds the policy from the configuration's `cors` section.
  static CorsPolicy from_config(const nlohmann::ordered_json& cors_section, int port);

  bool origin_allowed(const std::string& origin) const;
  bool wildcard() const;
};

// True when `host` (a Host header value) is exactly a loopback name: "localhost", an address of
// 127.0.0.0/8 in dotted decimal or "[::1]", each optionally followed by ":" and a port (1-65535).
bool is_loopback_host(const std::string& host);
// True when `ip` (a peer address as text) is a loopback address, IPv4-mapped ones included.
bool is_loopback_address(const std::string& ip);

// Answers a preflight (OPTIONS with Origin and Access-Control-Request-Method); nullopt otherwise.
std::optional<Response> cors_preflight(const CorsPolicy& policy, const Request& req);
// Adds the CORS answer headers to a normal response.
void cors_decorate(const CorsPolicy& policy, const Request& req, Response& res);

// Routes that take a team pairing token (Route::pairing_token) answer pages of other origins without
// credentials: the preflight allows the asked method with the Authorization and Content-Type headers
// only, and never Access-Control-Allow-Credentials.
Response pairing_preflight(const Request& req, const std::string& origin);
// A request from another origin to such a route: its cookies are dropped and it is marked, so that
// only the pairing token admits it (is_foreign_pairing_call).
void admit_foreign_pairing_call(Request& req);
bool is_foreign_pairing_call(const Request& req);
// The answer to such a request: its origin may read it, without credentials.
void pairing_decorate(const Request& req, Response& res);

}  // namespace zom::http
