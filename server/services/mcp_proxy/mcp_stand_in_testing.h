// Test helper: a recording MCP server on 127.0.0.1 that stands in for the backend's `/mcp`. It records
// every request (method, path, headers, body) and answers JSON-RPC the way a stateless MCP server
// with JSON answers does: `initialize`, `ping`, `tools/list` and `tools/call` get canned results, a
// notification or an answer gets 202 with no body, an unknown method the JSON-RPC error -32601.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::mcp_proxy {

class McpStandIn {
 public:
  struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);  // names compare without case
      return it == headers.end() ? "" : it->second;
    }
  };

  explicit McpStandIn(std::string name = "stand-in") : name_(std::move(name)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto record = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Post(".*", record);
    server_.Get(".*", record);
    port_ = testing_support::free_port();
    if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("stand-in cannot bind");
    // Bound means listening: connections wait in the backlog until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~McpStandIn() {
    release();
    server_.stop();
    thread_.join();
  }
  McpStandIn(const McpStandIn&) = delete;
  McpStandIn& operator=(const McpStandIn&) = delete;

  int port() const { return port_; }
  const std::string& name() const { return name_; }

  // From now on every request is answered with this status and a short text body (0: JSON-RPC again).
  void set_status(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
  }
  // Answers as one server-sent event instead of a JSON body.
  void set_event_stream(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    event_stream_ = on;
  }
  // `tools/call` requests wait until release() before they are answered (a long tool call).
  void hold_tool_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits until at least `n` requests arrived; false when they did not within `timeout`.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  using json = nlohmann::ordered_json;

  json result_for(const std::string& method, const json& params) const {
    if (method == "initialize")
      return {{"protocolVersion", params.value("protocolVersion", std::string("2025-06-18"))},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", name_}, {"version", "1.0.0"}}}};
    if (method == "ping") return json::object();
    if (method == "tools/list")
      return {{"tools", json::array({{{"name", "projects.list"},
                                      {"description", "Lists the registered projects."},
                                      {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}})}};
    if (method == "tools/call")
      return {{"content", json::array({{{"type", "text"}, {"text", "{\"status\": \"ok\"}"}}})}};
    return nullptr;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    bool event_stream = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.method, req.path, req.headers, req.body});
      status = status_;
      event_stream = event_stream_;
    }
    cv_.notify_all();
    if (status != 0) {
      res.status = status;
      res.set_content("stand-in status", "text/plain");
      return;
    }
    json msg = json::parse(req.body, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) {
      res.status = 202;  // a notification, or the client's answer to a request of ours
      return;
    }
    std::string method = msg.value("method", std::string());
    if (method == "tools/call") {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_; });
    }
    json params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : json::object();
    json result = result_for(method, params);
    json out = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (result.is_null()) out["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    else out["result"] = result;
    if (event_stream) res.set_content("event: message\ndata: " + out.dump() + "\n\n", "text/event-stream");
    else res.set_content(out.dump(), "application/json");
  }

  std::string name_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  int status_ = 0;
  bool event_stream_ = false;
  bool hold_ = false;
};

}  // namespace zom::mcp_proxy
