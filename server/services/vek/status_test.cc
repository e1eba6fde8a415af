// The VEK status against real peers on loopback: a node stood in by `python3 -m http.server` serving a
// folder whose `health` file is the /health answer, a listener that never answers, and a closed port.
#include "services/vek/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/testing.h"

namespace zom::vek {
namespace {

using namespace std::chrono_literals;

// The settings start-up reads, with the node at `url` (VEK_BASE_URL, trimmed).
Environment node_at(const std::string& url) {
  Environment e;
  e.vek_base_url = url;
  return e;
}
using testing_support::TempDir;

// The status reads no folder of the context: a node made with none.
const Paths kNoFolders{};

std::string python() {
  if (std::filesystem::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return testing_support::find_program("python3").value_or("python3").string();
}

// GET /health answers the text of <folder>/health (404 when there is none).
struct HealthFolderServer {
  TempDir dir;
  int port = testing_support::free_port();
  std::unique_ptr<testing_support::Process> proc;

  HealthFolderServer() {
    proc = std::make_unique<testing_support::Process>(
        std::vector<std::string>{python(), "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"},
        std::map<std::string, std::optional<std::string>>{}, dir.path(), dir / "server.log");
    for (int i = 0; i < 500 && !testing_support::port_open(port); ++i) std::this_thread::sleep_for(10ms);
  }
  void answer(const std::string& body) { testing_support::write_file(dir / "health", body); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(VekStatusTest, StatesFromWhatAnswersOnTheNodesPort) {
  HealthFolderServer node;
  Environment env = node_at(node.url() + "/");
  Node context(env, kNoFolders);
  ASSERT_TRUE(testing_support::port_open(node.port)) << node.proc->output();

  node.answer(R"({"service":"vek","version":"0.7.0","ok":true})");
  json st = context.status();
  EXPECT_EQ(st, json({{"state", "connected"},
                      {"baseUrl", node.url()},
                      {"pid", nullptr},
                      {"detail", "VEK local node is healthy"},
                      {"health", {{"service", "vek"}, {"version", "0.7.0"}, {"ok", true}}},
                      {"versionWarning", nullptr}}));
  EXPECT_TRUE(context.is_known_healthy());

  node.answer(R"({"service":"vek","version":"0.6.1"})");
  st = context.status();
  EXPECT_EQ(st["state"], "connected");
  EXPECT_EQ(st["detail"], st["versionWarning"]);
  EXPECT_EQ(st["versionWarning"],
            "VEK is running an older version (0.6.1) than this Tessaryn build expects (>= 0.6.2). Some VEK-backed "
            "features may not work correctly until VEK is updated.");

  // Something on the port that is not the node: a foreign service, an error status, not JSON.
  for (const char* foreign : {R"({"service":"other"})", R"(["vek"])", "ok"}) {
    node.answer(foreign);
    st = context.status();
    EXPECT_EQ(st, json({{"state", "conflict"},
                        {"baseUrl", node.url()},
                        {"pid", nullptr},
                        {"detail", "The VEK port is occupied by a process that is not VEK"}}))
        << foreign;
    EXPECT_FALSE(context.is_known_healthy());
  }
  std::filesystem::remove(node.dir / "health");
  EXPECT_EQ(context.status()["state"], "conflict") << "404";
}

TEST(VekStatusTest, NothingListeningIsOfflineWithTheCachedDetail) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  Environment env = node_at(url);
  Node node(env, kNoFolders);
  EXPECT_EQ(node.status_detail(), "VEK has not been checked yet");
  EXPECT_EQ(node.status(),
            json({{"state", "offline"}, {"baseUrl", url}, {"pid", nullptr}, {"detail", "VEK is not reachable"}}));
  EXPECT_FALSE(node.is_known_healthy());

  // A node seen healthy (by a probe or a live request) that has gone: its healthy explanation goes
  // with it; the explanation of a failure stays.
  for (auto seen : {+[](Node& n) { n.update_cache(true); }, +[](Node& n) { n.mark_reachable(); }}) {
    seen(node);
    EXPECT_EQ(node.status()["detail"], "VEK is not reachable");
  }
  node.mark_unreachable("VEK exited with code 3");
  EXPECT_EQ(node.status()["detail"], "VEK exited with code 3");
}

// Two contexts in one process, their nodes at different addresses: what one learns of its node, the
// process it spawned and its starting window are its own.
TEST(VekStatusTest, EachContextKeepsItsOwnNodesHealth) {
  HealthFolderServer up;
  ASSERT_TRUE(testing_support::port_open(up.port)) << up.proc->output();
  up.answer(R"({"service":"vek","version":"0.7.0"})");
  Environment up_env = node_at(up.url());
  Environment down_env = node_at("http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  Node a(up_env, kNoFolders), b(down_env, kNoFolders);

  EXPECT_EQ(a.status()["state"], "connected");
  EXPECT_TRUE(a.is_known_healthy());
  EXPECT_FALSE(b.is_known_healthy());
  EXPECT_EQ(b.status_detail(), "VEK has not been checked yet");

  b.mark_unreachable("VEK request failed (timeout)");
  EXPECT_TRUE(a.is_known_healthy()) << "the other context's failed request reached this one's cache";
  b.mark_starting(std::chrono::seconds(60));
  EXPECT_TRUE(b.starting_window_open());
  EXPECT_FALSE(a.starting_window_open());
  EXPECT_EQ(b.status()["state"], "starting");
  EXPECT_EQ(a.status()["state"], "connected");
  b.set_spawned_pid(::getpid());
  EXPECT_EQ(b.spawned_pid(), ::getpid());
  EXPECT_EQ(a.spawned_pid(), -1);
}

TEST(VekStatusTest, ANodeThatNeverAnswersIsAConflictNotAHang) {
  testing_support::SilentListener silent;
  const Environment env = node_at("http://127.0.0.1:" + std::to_string(silent.port()));
  Node node(env, kNoFolders);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.status()["state"], "conflict");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the probe's socket limits did not hold";
}

TEST(VekNodeAddress, BaseUrlHostAndPort) {
  struct Case {
    std::string env;  // VEK_BASE_URL as start-up reads it (trimmed; empty when unset or blank)
    std::string base, host;
    int port;
  };
  for (const Case& c : std::vector<Case>{
           {"", "http://127.0.0.1:3100", "127.0.0.1", 3100},
           {"http://localhost:4100/", "http://localhost:4100", "localhost", 4100},
           {"https://vek.example.test", "https://vek.example.test", "vek.example.test", 3100},
           {"http://10.0.0.5:4200/api//", "http://10.0.0.5:4200/api", "10.0.0.5", 4200},
           {"http://[::1]:4300", "http://[::1]:4300", "::1", 4300},
           {"http://127.0.0.1:99999", "http://127.0.0.1:99999", "127.0.0.1", 3100},
       }) {
    NodeAddress a = node_address(node_at(c.env));
    EXPECT_EQ(a.base_url, c.base) << c.env;
    EXPECT_EQ(a.host, c.host) << c.env;
    EXPECT_EQ(a.port, c.port) << c.env;
  }
}

TEST(VekVersionWarning, OnlyVersionsOlderThanTheExpectedOne) {
  struct Case {
    json health;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {{{"version", "0.6.1"}}, true},
           {{{"version", "0.6"}}, true},
           {{{"version", "v0.5.9"}}, true},
           {{{"version", "0.6.2"}}, false},
           {{{"version", "0.6.2-rc1"}}, false},  // 0, 6, 21
           {{{"version", "1.0"}}, false},
           {{{"version", "dev"}}, false},
           {{{"version", nullptr}}, false},
           {{{"service", "vek"}}, false},
           {{{"version", 0.5}}, true},
       }) {
    auto w = version_warning(c.health);
    EXPECT_EQ(w.has_value(), c.warns) << c.health.dump();
    if (w) {
      const json& v = c.health["version"];
      std::string as_sent = v.is_string() ? v.get<std::string>() : v.dump();
      EXPECT_NE(w->find("(" + as_sent + ")"), std::string::npos) << *w;
    }
  }
}

}  // namespace
}  // namespace zom::vek
