// Test support for the server-operation and health tests: the deploy routes behind the whole request
// pipeline, a target host with the test's own known_hosts and deploy-data folder, and a small health
// server for framework units written by the tests.
#pragma once

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment_testing.h"
#include "base/strings.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/deploy/deploy_routes_testing.h"
#include "services/feature_module.h"
#include "services/remote/ssh_executor.h"
#include "services/remote/target_connection_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
FeatureModule module();

namespace ops_testing {

using json = nlohmann::ordered_json;

// The key the deploy tests' contexts seal and open with (handed in, never in the process environment).
inline constexpr const char* kSecretsKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

// The deploy module's routes behind App::handle (local mode), sealing with kSecretsKey unless handed a host.
class DeployApp {
 public:
  DeployApp() : services_(json::object(), Host{}.with_key(kSecretsKey)) {
    deploy_testing::mount_deploy_routes(app_, services_);
  }
  // With the clock, folders and launcher of the caller's (a test that moves time).
  explicit DeployApp(Host host) : services_(json::object(), std::move(host)) {
    deploy_testing::mount_deploy_routes(app_, services_);
  }
  // With the settings of the caller's too, instead of those of the process environment.
  DeployApp(Host host, Environment settings) : services_(json::object(), std::move(host), std::move(settings)) {
    deploy_testing::mount_deploy_routes(app_, services_);
  }
  http::Response call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return app_.call(http::test_call(method, target, body));
  }
  // POST with a JSON body; the answer's status and parsed body.
  std::pair<int, json> post(const std::string& path, const json& body) {
    http::Response r = call("POST", "/api/deploy" + path, body);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> get(const std::string& path) {
    http::Response r = call("GET", "/api/deploy" + path);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  Services& services() { return services_; }

 private:
  http::App app_;
  Services services_;
};

// config.yaml of a built backend under test: SQLite, a signing secret, the administrator role, and a
// configuration API key (`ops-admin-key`, role admin).
inline std::string backend_config() {
  return "platform:\n  timezone: UTC\n"
         "database:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
         "auth:\n  secret_key: \"server-ops-tests-secret-0123456789\"\n  algorithm: HS256\n"
         "  api_keys:\n    ops:\n      key: ops-admin-key\n      role: admin\n"
         "roles:\n"
         "  admin: {can_query: true, can_execute: true, can_manage_users: true}\n"
         "  technician: {can_query: true, can_execute: false, can_manage_users: false}\n";
}

// A target host reached from the test's thread, its host key known (the SSH settings of host()), a
// deploy-data folder of the test's own (in host()'s folders), local mode; its contexts (host()) seal
// with kSecretsKey.
class OpsTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing_support::TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<testing_support::TargetHost>();
    net_ = std::make_unique<testing_support::NetworkScope>(*target_);
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
  }
  void TearDown() override {
    net_.reset();
    target_.reset();
  }

  // The folders and settings of the deploy routes under test (DeployApp app(host(), settings())): the
  // test's own folders, SSH sessions that trust the target's key, local mode.
  Host host() const { return Host{.paths = Paths::under(tmp_.path()), .ssh = ssh_settings()}.with_key(kSecretsKey); }
  remote::SshSettings ssh_settings() const { return {.known_hosts = tmp_ / "known_hosts"}; }
  Environment settings() const { return env_testing::settings_under(tmp_.path()); }

  // The SSH fields of a request body for a target user.
  json target_body(const testing_support::TargetUser& u) const {
    return json{{"host", target_->host()}, {"port", target_->port()}, {"username", u.name}, {"password", u.password}};
  }
  json with(json body, const json& more) const {
    body.update(more);
    return body;
  }
  remote::SSHCredentials creds(const testing_support::TargetUser& u) const {
    return remote::testing::target_credentials(*target_, u);
  }
  // A root shell script inside the target; it must succeed.
  std::string sh(const std::string& script) const {
    std::string out;
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }
  // Logins the target's sshd accepted so far.
  int logins() const {
    std::string log = target_->log();
    int n = 0;
    for (size_t at = 0; (at = log.find("Accepted ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // A framework unit zom-<slug> like a deploy writes, running a standard-library health server on the
  // port from its start line. `mode` "serve" answers /health, "sleep" listens nowhere.
  void write_framework_unit(const std::string& slug, int port, const std::string& mode = "serve",
                            const std::string& extra_service_lines = "") const {
    std::string zom = "/opt/" + slug + "/server/zom";
    sh("mkdir -p " + zom + " && cat > " + zom + "/main.py <<'EOF'\n" + kHealthServer + "EOF\n" +
       "cat > /etc/systemd/system/zom-" + slug + ".service <<'EOF'\n[Unit]\nDescription=ZOM app " + slug +
       "\n\n[Service]\nType=simple\nUser=www-data\nWorkingDirectory=" + zom +
       "\nEnvironment=\"ZOM_APP_NAMESPACE=" + slug + " app\"\nEnvironment=\"ZOM_APP_ROUTE_PREFIX=/" + slug + "\"\n" +
       extra_service_lines + "ExecStart=/usr/bin/python3 " + zom + "/main.py --host 127.0.0.1 --port " +
       std::to_string(port) + " --mode " + mode + "\n\n[Install]\nWantedBy=multi-user.target\nEOF\n");
  }

  static constexpr const char* kHealthServer =
      "import argparse, time\n"
      "from http.server import BaseHTTPRequestHandler, HTTPServer\n"
      "p = argparse.ArgumentParser()\n"
      "p.add_argument('--host', default='127.0.0.1')\n"
      "p.add_argument('--port', type=int)\n"
      "p.add_argument('--mode', default='serve')\n"
      "a = p.parse_args()\n"
      "print('starting on', a.port, 'API_TOKEN=tok-in-the-log-1234 Authorization: Bearer abc.def.ghi', flush=True)\n"
      "if a.mode == 'sleep':\n"
      "    while True: time.sleep(60)\n"
      "class H(BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        body = b'{\"status\": \"ok\"}'\n"
      "        self.send_response(200 if self.path == '/health' else 404)\n"
      "        self.send_header('Content-Length', str(len(body)))\n"
      "        self.end_headers()\n"
      "        self.wfile.write(body)\n"
      "    def log_message(self, *args):\n"
      "        pass\n"
      "HTTPServer((a.host, a.port), H).serve_forever()\n";

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
};

}  // namespace ops_testing
}  // namespace zom::deploy
