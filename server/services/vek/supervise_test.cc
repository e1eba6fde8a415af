// The node's supervision: start decisions against what holds the node's port (loopback stand-ins for
// states our node never shows), the install folder rules, and a real start of our own node.
#include "services/vek/supervise.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/environment_testing.h"
#include "http/http_error.h"
#include "http/http_error_testing.h"
#include "services/launcher_testing.h"
#include "services/vek/client.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::vek {
namespace {

using namespace std::chrono_literals;

class VekSupervision : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& node : nodes_) {
      if (pid_t pid = node->spawned_pid(); pid > 0) {
        ::kill(-pid, SIGTERM);
        testing_support::wait_until([&] { return node->spawned_pid() <= 0; }, 3s);
      }
    }
  }
  // The settings of a backend laid out in the workspace, the node at `base_url` and installed in
  // `repo` (none: the install folder rules decide).
  Environment settings(const std::string& base_url, const std::string& repo = "") const {
    Environment env = env_testing::settings_under(ws.root());
    env.vek_base_url = base_url;
    env.vek_repo_path = repo;
    return env;
  }
  // A context's node over `env`, the workspace's folders (its Library and log folder) and a launcher
  // whose children start from this process's environment with `changes`; each call makes a new one.
  Node& context(const Environment& env, const std::map<std::string, std::optional<std::string>>& changes = {}) {
    envs_.push_back(std::make_unique<Environment>(env));
    launchers_.push_back(std::make_unique<ProcessLauncher>(launcher_testing::launcher_with(changes)));
    nodes_.push_back(std::make_unique<Node>(*envs_.back(), Paths::under(ws.root()), *launchers_.back()));
    return *nodes_.back();
  }

  // The context's home folder (<workspace>/home, Paths::under) holds the developer's clone, the last
  // install folder tried.
  testing_support::Workspace ws;

 private:
  std::vector<std::unique_ptr<Environment>> envs_;
  std::vector<std::unique_ptr<ProcessLauncher>> launchers_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(VekSupervision, AForeignProcessOnThePortBlocksEveryStart) {
  testing::HealthStandIn foreign(R"({"service":"other"})");
  Node& node = context(settings(foreign.url(), testing::node_source().string()));
  json answer = restart_vek(node, 2s);
  EXPECT_EQ(answer["state"], "conflict");
  EXPECT_EQ(answer["action"], "blocked");
  EXPECT_EQ(answer["pid"], nullptr);
  EXPECT_EQ(node.spawned_pid(), -1) << "nothing was started";
  EXPECT_FALSE(node.is_known_healthy());
}

TEST_F(VekSupervision, AnOlderNodeIsConnectedWithTheWarningAndNeedsNoStart) {
  testing::HealthStandIn old(R"({"service":"vek","version":"0.6.1"})");
  Node& node = context(settings(old.url(), testing::node_source().string()));
  json st = node.status();
  EXPECT_EQ(st["state"], "connected");
  EXPECT_EQ(st["versionWarning"], st["detail"]);
  EXPECT_NE(st["detail"].get<std::string>().find("older version (0.6.1)"), std::string::npos);
  json answer = restart_vek(node, 2s);
  EXPECT_EQ(answer["action"], "already_connected");
  EXPECT_EQ(node.spawned_pid(), -1);
  auto [ok, detail] = ensure_vek_available(node, 2s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(detail, "VEK already running");
}

TEST_F(VekSupervision, MissingInstallsAndProgramsFailWithTheirReasons) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  std::filesystem::create_directories(ws.root() / "empty");
  {
    Node& node = context(settings(closed, (ws.root() / "empty").string()));
    json answer = restart_vek(node, 1s);
    EXPECT_EQ(answer, json({{"state", "offline"},
                            {"baseUrl", closed},
                            {"pid", nullptr},
                            {"action", "failed"},
                            {"detail", "VEK repository not found at " + (ws.root() / "empty").string()}}));
    auto [ok, detail] = ensure_vek_available(node, 1s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail, "VEK project not found at " + (ws.root() / "empty").string() +
                          " (set VEK_REPO_PATH to override, or run Setup Tessaryn.command to install it); skipping "
                          "auto-start, will keep health-checking");
    EXPECT_EQ(node.status()["detail"], detail);
  }
  {
    // No install folder named (VEK_REPO_PATH unset or blank): the shell's install folder, else the
    // developer's clone.
    Environment env = settings(closed);
    env.vek_data_dir.clear();
    env.xdg_data_home = (ws.root() / "xdg").string();
    EXPECT_EQ(repo_path(env, ws.root() / "home"), ws.root() / "home" / "Olvanor" / "Applications" / "vek");
    testing_support::write_file(ws.root() / "xdg" / "Olvanor" / "VEK" / "app" / "package.json", "{}");
    EXPECT_EQ(repo_path(env, ws.root() / "home"), ws.root() / "xdg" / "Olvanor" / "VEK" / "app");
    EXPECT_EQ(node_data_dir(env, ws.root() / "home"), ws.root() / "xdg" / "Olvanor" / "VEK" / "data");
  }
  {
    // The start looks for npm and node on the PATH of the context's children.
    Node& node = context(settings(closed, testing::node_source().string()), {{"PATH", (ws.root() / "empty").string()}});
    Attempt a = with_start_lock(node, [&] { return attempt_start(node); });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.detail, "npm is not available on the system PATH");
  }
}

TEST_F(VekSupervision, AClosedPortAnswersOfflineAtOnce) {
  Node& node = context(settings("http://127.0.0.1:" + std::to_string(testing_support::free_port())));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.status()["state"], "offline");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Live requests feed the cache: no answer marks the node down (writes then fail fast without a
// request), an answer marks it up, and that turn counts as a came-up event.
TEST_F(VekSupervision, LiveRequestsMarkTheNodeDownAndUp) {
  int port = testing_support::free_port();
  Node& e = context(settings("http://127.0.0.1:" + std::to_string(port)));
  http::expect_http_error([&] { client::request(e, "GET", "/v1/knowledge"); }, 503, "VEK service unavailable",
                          "a request to a closed port");
  EXPECT_FALSE(e.is_known_healthy());
  http::expect_http_error([&] { client::require_vek_or_fail_fast(e); }, 503, client::kFailFastText,
                          "the fail-fast check");
  EXPECT_FALSE(e.wait_for_came_up(0ms));

  testing::VekStandIn node(port);
  client::request(e, "GET", "/v1/knowledge");
  EXPECT_TRUE(e.is_known_healthy());
  EXPECT_EQ(e.status_detail(), "VEK reachable (confirmed by live request)");
  EXPECT_NO_THROW(client::require_vek_or_fail_fast(e));
  EXPECT_TRUE(e.wait_for_came_up(0ms));
  EXPECT_FALSE(e.wait_for_came_up(0ms)) << "taken once";

  // Hooks run in the order added; one of the same name replaces the earlier one.
  std::vector<std::string> ran;
  e.add_came_up_hook("test a", [&] { ran.push_back("a1"); });
  e.add_came_up_hook("test b", [&] { throw std::runtime_error("broken hook"); });
  e.add_came_up_hook("test a", [&] { ran.push_back("a2"); });
  e.run_came_up_hooks();
  EXPECT_EQ(ran, std::vector<std::string>{"a2"});
  // Another context's node has hooks of its own.
  std::vector<std::string> other_ran;
  Node& other = context(settings("http://127.0.0.1:" + std::to_string(port)));
  other.add_came_up_hook("test a", [&] { other_ran.push_back("other"); });
  other.run_came_up_hooks();
  EXPECT_EQ(ran, std::vector<std::string>{"a2"});
  EXPECT_EQ(other_ran, std::vector<std::string>{"other"});
}

// The real start: `npm run dev` of our node in a session of its own, its output in vek-sidecar.log, the
// backend's secrets left out of its environment.
TEST_F(VekSupervision, StartsOurNodeDetachedWithoutTheBackendsSecrets) {
  int port = testing_support::free_port();
  Environment env = settings("http://127.0.0.1:" + std::to_string(port), testing::node_source().string());
  env.vek_data_dir = (ws.root() / "vek-data").string();
  // A secret in the environment the context's children start from, which the node it starts is never handed.
  Node& e = context(env, {{"TESSARYN_SECRETS_KEY", "not-for-the-node"}});
  auto [ok, detail] = ensure_vek_available(e, 20s);
  ASSERT_TRUE(ok) << detail << "\n" << testing_support::read_file(ws.root() / "logs" / "vek-sidecar.log");
  EXPECT_EQ(detail, "VEK started successfully");
  pid_t pid = e.spawned_pid();
  ASSERT_GT(pid, 0);
  json st = e.status();
  EXPECT_EQ(st["state"], "connected");
  EXPECT_EQ(st["pid"], pid);
  EXPECT_EQ(st["health"]["service"], "vek");
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own";

  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("TESSARYN_SECRETS_KEY"), std::string::npos);
  EXPECT_NE(all.find("VEK_PORT=" + std::to_string(port)), std::string::npos);
  EXPECT_NE(all.find("VEK_DATA_DIR=" + (ws.root() / "vek-data").string()), std::string::npos);
  EXPECT_NE(all.find("OLVANOR_LIBRARY_ROOT=" + (ws.root() / "library").string()), std::string::npos)
      << "the context's Library, where the client reads the local secret";
  EXPECT_TRUE(std::filesystem::exists(ws.root() / "library" / ".vek-local-secret"));
  EXPECT_NE(testing_support::read_file(ws.root() / "logs" / "vek-sidecar.log").find("listening on"), std::string::npos);
  EXPECT_EQ(restart_vek(e, 1s)["action"], "already_connected");
}

}  // namespace
}  // namespace zom::vek
