// The HTTP application: middleware (request log, Host/Origin checks, CORS), routing, error handling, serving.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "http/cors.h"
#include "http/router.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace zom::http {

struct AppInfo {
  std::string title = "Zomwell Platform";
  std::string description = "Self-hosted, AI-agent-friendly backend platform";
  std::string version = "1.2.0";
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

  // Runs the whole pipeline for one request (used by the server and by tests).
  Response handle(Request& req) const;

  // Serves until stop(); returns false when the socket cannot be bound.
  bool listen(const std::string& host, int port, int worker_threads);
  // Binds and returns the chosen port (0 = any); then call serve().
  int bind(const std::string& host, int port, int worker_threads);
  bool serve();
  void stop();
  bool running() const;

 private:
  Response dispatch(Request& req, Match& m) const;
  void setup_server(int worker_threads);
  void respond(const httplib::Request& hreq, httplib::Response& hres, const std::string& body) const;

  Router router_;
  AppInfo info_;
  CorsPolicy cors_;
  std::function<bool()> loopback_only_;
  std::unique_ptr<httplib::Server> server_;
};

// The error body {success, error, [details], status_code, timestamp, path}.
Response error_response(int status, const json& error, const std::string& path, const json* field_errors = nullptr);

}  // namespace zom::http
