// A stand-in for the VEK node in tests: POST /v1/projects/ensure answers {"project":{"id":"vek-<id>"}}
// and every request is recorded. Other modes: an error status, an answer without `project`, and an
// accept-and-hang that holds each request until the stand-in is released or destroyed, and a raw
// status and body for every request. Answers set for one path (the deploy policy, the evidence of a
// commit) win over the mode, except Hang. Knowledge entries behave as the node keeps them: a PUT of
// /v1/knowledge/<id> answers 404 until a POST of /v1/knowledge created that id; assistant-profile PUT
// and DELETE answer 200. HealthStandIn (below) stands in for what holds the node's port in states our
// own node never shows.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::vek::testing {

class VekStandIn {
 public:
  enum class Mode { Ok, Status500, NoProject, Hang, Raw };

  struct Recorded {
    std::string method, path, body;
    httplib::Headers headers;
    std::string target;  // the path with its query, as sent
    std::string header(const char* name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  // On a port of its own, or on `port` (a node that comes up where the backend already looks for it).
  explicit VekStandIn(int port = 0) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Mode mode;
      {
        std::unique_lock lk(mu_);
        recorded_.push_back({req.method, req.path, req.body, req.headers, req.target});
        mode = mode_;
        cv_.notify_all();
        if (mode == Mode::Hang) {
          cv_.wait(lk, [this] { return released_; });
          return;
        }
      }
      {
        std::lock_guard lk(mu_);
        if (auto it = path_answers_.find(req.path); it != path_answers_.end()) {
          res.status = it->second.first;
          res.set_content(it->second.second, "application/json");
          return;
        }
      }
      if (mode == Mode::Raw) {
        std::lock_guard lk(mu_);
        res.status = raw_status_;
        res.set_content(raw_body_, "application/json");
        return;
      }
      if (mode == Mode::Status500) {
        res.status = 500;
        res.set_content(R"({"error":"broken"})", "application/json");
        return;
      }
      if (req.method == "POST" && req.path == "/v1/knowledge") {
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::lock_guard lk(mu_);
        if (body.is_object() && body.contains("id") && body["id"].is_string())
          knowledge_.insert(body["id"].get<std::string>());
        res.set_content(req.body, "application/json");
        return;
      }
      if (req.method == "PUT" && req.path.rfind("/v1/knowledge/", 0) == 0) {
        std::lock_guard lk(mu_);
        if (!knowledge_.count(req.path.substr(14))) {
          res.status = 404;
          res.set_content(R"({"error":"not found"})", "application/json");
          return;
        }
      }
      if (req.path != "/v1/projects/ensure" || mode == Mode::NoProject) {
        res.set_content(R"({"ok":true})", "application/json");
        return;
      }
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      std::string id = body.is_object() ? body.value("tessarynProjectId", "") : "";
      res.set_content(nlohmann::json{{"project", {{"id", "vek-" + id}}}}.dump(), "application/json");
    };
    svr_.Post(R"(/.*)", handle);
    svr_.Get(R"(/.*)", handle);
    svr_.Put(R"(/.*)", handle);
    svr_.Delete(R"(/.*)", handle);
    port_ = testing_support::serve_on_loopback(svr_, thread_, port);
  }
  ~VekStandIn() {
    release();
    testing_support::stop_serving(svr_, thread_);
  }
  VekStandIn(const VekStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_mode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
    released_ = false;
  }
  // Every request answers this status and body as they are.
  void set_raw(int status, std::string body) {
    std::lock_guard lk(mu_);
    mode_ = Mode::Raw;
    raw_status_ = status;
    raw_body_ = std::move(body);
  }
  // Requests for exactly this path (without the query) answer this status and body.
  void set_path_answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    path_answers_[path] = {status, std::move(body)};
  }
  // Lets the requests held by Mode::Hang end (with an empty answer).
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lk(mu_);
    return recorded_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    recorded_.clear();
  }
  // Waits until at least `n` requests came; false when they did not within `timeout`.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return recorded_.size() >= n; });
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Ok;
  bool released_ = false;
  int raw_status_ = 200;
  std::string raw_body_;
  std::vector<Recorded> recorded_;
  std::set<std::string> knowledge_;
  std::map<std::string, std::pair<int, std::string>> path_answers_;
};

// A process on the node's port that answers only GET /health, with a body of the test's choosing: a
// foreign service ({"service":"other"}), an older node ({"service":"vek","version":"0.6.1"}). Every
// answer closes its connection, as the node's does.
class HealthStandIn {
 public:
  explicit HealthStandIn(std::string body) : body_(std::move(body)) {
    svr_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_header("Connection", "close");
      res.set_content(body_, "application/json");
    });
    port_ = testing_support::serve_on_loopback(svr_, thread_);
  }
  ~HealthStandIn() { testing_support::stop_serving(svr_, thread_); }
  HealthStandIn(const HealthStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(std::string body) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;
};

}  // namespace zom::vek::testing
