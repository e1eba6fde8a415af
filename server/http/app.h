// The HTTP application: middleware (request log, Host/Origin checks, CORS), routing, error handling, serving.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/cors.h"
#include "http/error_bodies.h"
#include "http/router.h"
#include "http/trusted_proxies.h"
#include "tessaryn_version.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zom::http {

class PendingBody;

// Request bodies larger than this are refused with 413 unless the route sets its own cap.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;
// Connections open at once from one client address; further ones are answered 503 and closed.
inline constexpr size_t kDefaultMaxConnectionsPerClient = 128;

struct AppInfo {
  std::string title = "Zomwell Platform";
  std::string description = "Self-hosted, AI-agent-friendly backend platform";
  std::string version = TESSARYN_VERSION;
};

// A request the backend makes of one of its own routes, served through the whole pipeline (guards,
// scope, error bodies) without a socket, so no worker waits for another.
struct LocalCall {
  std::string method = "GET";
  std::string target;  // the path with its query, percent-encoded as on the wire
  std::string body;    // JSON text; empty for none
  // Headers sent along: the credentials of the request this call serves (Authorization, Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
};

class App {
 public:
  App();
  ~App();

  Router& router() { return router_; }
  const Router& router() const { return router_; }
  AppInfo& info() { return info_; }
  const AppInfo& info() const { return info_; }

  void set_cors(CorsPolicy policy) { cors_ = std::move(policy); }
  const CorsPolicy& cors() const { return cors_; }
  // When set, requests whose Host is not loopback are refused (local mode, DNS rebinding).
  void set_loopback_only(std::function<bool()> is_local) { loopback_only_ = std::move(is_local); }
  // Bodies over this size are answered 413 before any handler runs, without being stored.
  void set_max_body_bytes(size_t bytes) { max_body_bytes_ = bytes; }
  size_t max_body_bytes() const { return max_body_bytes_; }
  // Set before bind(): connections per client address, and the time a request head may take to arrive.
  void set_max_connections_per_client(size_t n) { max_connections_per_client_ = n; }
  void set_head_deadline(std::chrono::milliseconds d) { head_deadline_ = d; }
  // Set before bind(): the time a request body may take to arrive after its head.
  void set_body_deadline(std::chrono::milliseconds d) { body_deadline_ = d; }
  // Set before bind(): the reverse proxies in front of the server. A request whose peer is one of them
  // takes its client address from X-Forwarded-For, and their connections are not capped per address
  // (every client behind the proxy shares it).
  void set_trusted_proxies(TrustedProxies proxies) { trusted_proxies_ = std::move(proxies); }
  // Checks the scope a route declares (Route::access) once its body is read, before its handler runs:
  // throws HttpError (401, 403) to refuse and keeps what it resolved (the caller) on the request. The
  // app layer installs it from Services::auth. Without one, a route declaring a scope answers 500.
  using AccessGuard = std::function<void(Request&, const Route&)>;
  void set_access_guard(AccessGuard guard) { access_guard_ = std::move(guard); }
  // Where each request's folder for uploaded files goes (empty: the system's temporary folder).
  void set_upload_dir(std::filesystem::path dir) { upload_dir_ = std::move(dir); }

  // Runs the whole pipeline for one request whose body, if any, is already in `req.body` (tests and
  // in-process callers; the server reads bodies from the connection once the route is known).
  Response handle(Request& req) const;
  // Serves a LocalCall from the loopback address: Host is 127.0.0.1 and, with a body, the content type
  // is application/json, unless the call's own headers name them.
  Response call(const LocalCall& call) const;

  // Serves until stop(); returns false when the socket cannot be bound.
  bool listen(const std::string& host, int port, int worker_threads);
  // Binds and returns the chosen port (0 = any); then call serve().
  int bind(const std::string& host, int port, int worker_threads);
  bool serve();
  void stop();
  bool running() const;

 private:
  Response handle(Request& req, PendingBody* pending) const;
  Response dispatch(Request& req, Match& m, PendingBody* pending) const;
  // Reads the body the matched route takes, within its cap.
  void take_body(Request& req, PendingBody* pending) const;
  std::filesystem::path upload_parent() const;
  void setup_server(int worker_threads);
  // Serves one request from the connection; `body` is its unread body (nullptr: none is read).
  void respond(const httplib::Request& hreq, httplib::Response& hres, PendingBody* body) const;

  Router router_;
  AppInfo info_;
  CorsPolicy cors_;
  std::function<bool()> loopback_only_;
  AccessGuard access_guard_;
  size_t max_body_bytes_ = kDefaultMaxBodyBytes;
  size_t max_connections_per_client_ = kDefaultMaxConnectionsPerClient;
  std::chrono::milliseconds head_deadline_{10000};
  std::chrono::milliseconds body_deadline_{120000};
  std::filesystem::path upload_dir_;
  TrustedProxies trusted_proxies_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace zom::http
