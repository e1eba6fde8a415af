// The built backend supervising our own node: started when nothing answers (the backend serving at
// once), outliving the backend, found again by the next one, its factory entries pushed once it is up.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "base/environment_testing.h"
#include "services/feature_module.h"
#include "services/services.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::vek_api {
FeatureModule module();
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;

// The settings of a backend laid out in `ws`, the node at `base_url` and installed in `repo`.
Environment settings(const testing_support::Workspace& ws, const std::string& base_url, const std::string& repo = "") {
  Environment env = env_testing::settings_under(ws.root());
  env.vek_base_url = base_url;
  env.vek_repo_path = repo;
  return env;
}

json get_json(const Backend& b, const std::string& path) {
  auto res = b.client()->Get(path);
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// Polls `path` until `done` holds (or 30 s pass); the last answer.
template <class Fn>
json poll(const Backend& b, const std::string& path, Fn&& done) {
  json last;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    last = get_json(b, path);
    if (done(last)) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

struct NodeGroup {
  int pid = -1;
  ~NodeGroup() {
    if (pid > 0) ::kill(-pid, SIGTERM);
  }
};

TEST(VekSupervisedByTheBackend, TheNodeIsStartedOutlivesTheBackendAndIsFoundAgain) {
  testing_support::TempDir shared;
  int vek_port = testing_support::free_port();
  BackendOptions opts;
  opts.env = {{"VEK_BASE_URL", "http://127.0.0.1:" + std::to_string(vek_port)},
              {"VEK_REPO_PATH", vek::testing::node_source().string()},
              {"VEK_DATA_DIR", (shared / "vek-data").string()},
              {"OLVANOR_LIBRARY_ROOT", (shared / "library").string()},
              {"TESSARYN_SECRETS_KEY", "dGVzc2FyeW4tdGVzdC1lbnZlbG9wZS1rZXktMzJieXQ="}};
  NodeGroup group;
  {
    Backend first(opts);
    auto health = first.client()->Get("/health");
    ASSERT_TRUE(health) << first.log();
    EXPECT_EQ(health->status, 200) << "the backend serves while the node starts";

    json st = poll(first, "/api/vek/status", [](const json& s) { return s.is_object() && s["state"] == "connected"; });
    ASSERT_EQ(st["state"], "connected") << st.dump() << "\n" << first.log();
    ASSERT_TRUE(st["pid"].is_number_integer()) << st.dump();
    group.pid = st["pid"].get<int>();

    // The shipped seed, pushed once the node came up: shown, and the node's own seed is not.
    json kb = poll(first, "/api/knowledge", [](const json& k) {
      if (!k.is_object() || k["vek_available"] != true) return false;
      for (const auto& e : k["entries"])
        if (e["id"] == "tessaryn-rollback-runbook") return true;
      return false;
    });
    ASSERT_EQ(kb["vek_available"], true) << kb.dump() << "\n" << first.log();
    for (const auto& e : kb["entries"]) {
      EXPECT_NE(e["id"], "vek-about-this-node");
      EXPECT_EQ(e["source"], "factory");
    }
    EXPECT_GE(kb["entries"].size(), 3u) << kb.dump();

    std::ifstream environ("/proc/" + std::to_string(group.pid) + "/environ");
    std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("TESSARYN_SECRETS_KEY"), std::string::npos);
    EXPECT_NE(all.find("VEK_DATA_DIR="), std::string::npos);
    auto mode = std::filesystem::status(shared / "library" / ".vek-local-secret").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ASSERT_EQ(::kill(group.pid, 0), 0) << "the node outlives the backend";

  Backend second(opts);
  json st = get_json(second, "/api/vek/status");
  EXPECT_EQ(st["state"], "connected") << st.dump();
  EXPECT_EQ(st["pid"], nullptr) << "this backend did not start it";
  EXPECT_EQ(st["detail"], "VEK local node is healthy");
  auto restart = second.client()->Post("/api/vek/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(json::parse(restart->body)["action"], "already_connected");
}

TEST(VekSupervisedByTheBackend, WithoutAnInstallNothingIsStartedAndKnowledgeFallsBack) {
  Backend b;  // the test support's defaults: a closed port for the node, no install folder
  json st = get_json(b, "/api/vek/status");
  EXPECT_EQ(st["state"], "offline") << st.dump();
  EXPECT_EQ(st["pid"], nullptr);
  json kb = get_json(b, "/api/knowledge");
  EXPECT_EQ(kb["vek_available"], false);
  EXPECT_FALSE(kb["entries"].empty()) << "the shipped seed";
  auto made = b.client()->Post("/api/knowledge", R"({"title":"x"})", "application/json");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 503);
  EXPECT_NE(made->body.find("Olvanor Intelligence Runtime could not start."), std::string::npos) << made->body;
}

// The start hook only starts the supervision thread: it copies the built-in roles to the node after its
// start-up check and then watches until shutdown cancels it.
TEST(VekSupervisionThread, CopiesTheBuiltInRolesAndEndsWithTheShutdown) {
  vek::testing::VekStandIn node;
  testing_support::Workspace ws;
  Services services{json::object(), Host{.paths = Paths::under(ws.root())}, settings(ws, node.url())};
  module().on_start(services);
  std::vector<vek::testing::VekStandIn::Recorded> profiles;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    profiles.clear();
    for (const auto& r : node.requests())
      if (r.path.rfind("/v1/library/records/assistant_profiles/", 0) == 0) profiles.push_back(r);
    if (profiles.size() >= 7) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(profiles.size(), 7u);
  for (const auto& r : profiles) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_NE(json::parse(r.body)["tags"][1], "user");
  }
  EXPECT_EQ(profiles[0].path, "/v1/library/records/assistant_profiles/tessaryn-role-observer_agent");
  EXPECT_TRUE(services.jobs.shutdown(std::chrono::seconds(5))) << "the watchdog ends when cancelled";
}

// The desktop's first run installs the node while the backend starts: once the install folder appears,
// the supervision starts the node (once) and pushes the factory entries.
TEST(VekSupervisionThread, StartsTheNodeOnceItsInstallAppears) {
  int port = testing_support::free_port();
  testing_support::Workspace ws;
  Services services{json::object(), Host{.paths = Paths::under(ws.root())},
                    settings(ws, "http://127.0.0.1:" + std::to_string(port), (ws.root() / "app").string())};
  module().on_start(services);
  // The start-up check finds no install (the built-in roles' copies then fail on the closed port).
  for (int i = 0; i < 200 && services.vek.status_detail() == "VEK has not been checked yet"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(services.vek.spawned_pid(), -1) << services.vek.status_detail();

  std::filesystem::copy(vek::testing::node_source(), ws.root() / "app", std::filesystem::copy_options::recursive);
  json st;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    st = services.vek.status();
    if (st["state"] == "connected") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(st["state"], "connected") << st.dump();
  pid_t pid = services.vek.spawned_pid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(services.jobs.shutdown(std::chrono::seconds(5)));
  if (pid > 0) ::kill(-pid, SIGTERM);
  for (int i = 0; i < 300 && services.vek.spawned_pid() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace zom::vek_api
