// The backend's command line and its refusal of a busy port, checked on the built program.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "platform/subprocess.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using testing_support::Backend;
using testing_support::BackendOptions;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with its state in `dir`; a run that exits on its command line leaves `dir` empty.
ProgramRun run_backend_program(const std::vector<std::string>& args, const fs::path& dir,
                               std::map<std::string, std::string> env = {}) {
  process::SpawnSpec launch;
  launch.argv = {testing_support::backend_binary().string()};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  for (const auto& var : testing_support::backend_folder_env(dir)) env.emplace(var.name, *var.value);
  env.emplace("ZOM_DB_PATH", (dir / "db" / "tessaryn.db").string());
  env.emplace("TESSARYN_BACKEND_PORT", std::to_string(testing_support::free_port()));
  launch.extra_env = env;
  launch.cwd = dir;
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kPipe;
  auto r = process::run_to_completion(launch, std::chrono::seconds(20));
  return {r.exit_status.value_or(-1), r.output, r.error_output};
}

TEST(CommandLineTest, HelpVersionAndRefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string out;  // expected on standard output (ok) or standard error (refused)
  };
  const std::vector<Case> cases = {
      {{"--help"}, true, "Usage: tessaryn-backend [--port N]"},
      {{"-h"}, true, "--version"},
      {{"--port", "9000", "--help"}, true, "Usage: tessaryn-backend"},
      {{"--version"}, true, "tessaryn-backend 7.6.5-test\n"},
      {{"--bogus"}, false, "unknown option '--bogus'"},
      {{"--help", "--bogus"}, false, "unknown option '--bogus'"},
      {{"serve"}, false, "unexpected argument 'serve'"},
      {{"--port"}, false, "option '--port' needs a value"},
      {{"--port", "abc"}, false, "invalid port 'abc'"},
      {{"--port", "70000"}, false, "invalid port '70000'"},
      {{"--port=-1"}, false, "invalid port '-1'"},
      {{"--port", ""}, false, "invalid port ''"},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    testing_support::TempDir dir;
    ProgramRun r = run_backend_program(c.args, dir.path(), {{"TESSARYN_APP_VERSION", "7.6.5-test"}});
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      EXPECT_NE(r.out.find(c.out), std::string::npos) << name << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, 2) << name << "\n" << r.err;
      EXPECT_NE(r.err.find(c.out), std::string::npos) << name << "\n" << r.err;
      EXPECT_NE(r.err.find("--help"), std::string::npos) << name;
      EXPECT_EQ(r.out, "") << name;
    }
    // Nothing started: no log, no database, no key files.
    EXPECT_TRUE(testing_support::list_folder(dir.path()).empty())
        << name << ": " << ::testing::PrintToString(testing_support::list_folder(dir.path()));
  }
}

TEST(CommandLineTest, PortOptionWinsOverTheEnvironment) {
  int port = testing_support::free_port();
  BackendOptions o;
  o.args = {"--port", std::to_string(port)};
  o.env["TESSARYN_BACKEND_PORT"] = "1";  // would fail to bind when used
  o.wait_ready = false;
  Backend b(o);
  for (int i = 0; i < 2000 && !testing_support::port_open(port) && b.process().running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testing_support::port_open(port)) << b.log();
}

// The desktop program started from a source checkout passes only --port. Every address the backend
// hands out for itself then names that port: the MCP client configuration and the agent files it
// writes into project folders (settings and config.yaml's server.port of 8000 must not win).
TEST(CommandLineTest, TheAddressesTheBackendGivesNameThePortOfTheCommandLine) {
  // A program folder without the MCP proxy script, so the entries carry the address itself.
  testing_support::TempDir root, projects;
  fs::create_directories(projects / "shop");
  BackendOptions o;
  o.port_as_argument = true;
  o.env["ZOM_ROOT"] = root.path().string();
  o.env["ZOM_CONFIG_PATH"] = (testing_support::backend_binary().parent_path() / "config.yaml").string();
  // Self-hosted: a request whose Host is no host name is served, and gets the backend's own address.
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = projects.path().string();
  Backend b(o);
  const std::string own = "http://127.0.0.1:" + std::to_string(b.port()) + "/mcp";
  std::string token = testing_support::sign_up_and_sign_in(b, "owner@example.com");
  auto c = b.client();
  const httplib::Headers headers = {{"Authorization", "Bearer " + token}, {"Host", "not a host"}};

  auto config = c->Get("/api/mcp/client-config", headers);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->status, 200) << config->body;
  EXPECT_EQ(nlohmann::ordered_json::parse(config->body)["entry"]["url"], own) << config->body;

  nlohmann::ordered_json sync = {
      {"projects", {{{"id", "p1"}, {"name", "Shop"}, {"projectFolder", (projects / "shop").string()}}}}};
  auto synced = c->Post("/api/mcp/projects", headers, sync.dump(), "application/json");
  ASSERT_TRUE(synced);
  ASSERT_EQ(synced->status, 200) << synced->body;
  // The agent files are written after the answer.
  const fs::path written = projects / "shop" / ".cursor" / "mcp.json";
  for (int i = 0; i < 2000 && !fs::exists(written); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(written)) << b.log();
  auto entry = nlohmann::ordered_json::parse(testing_support::read_file(written))["mcpServers"]["tessaryn"];
  EXPECT_EQ(entry["url"], own) << entry;
}

TEST(BusyPortTest, SecondBackendOnTheSamePortStopsAndTheFirstKeepsAnswering) {
  Backend first;
  auto c = first.client();
  ASSERT_EQ(
      c->Post("/auth/signup", R"({"email":"one@example.com","password":"Secret-pass-1"})", "application/json")->status /
          100,
      2);

  BackendOptions o;
  o.env["TESSARYN_BACKEND_PORT"] = std::to_string(first.port());
  o.wait_ready = false;
  Backend second(o);
  int status = second.process().wait(std::chrono::seconds(20));
  EXPECT_NE(status, -1) << "the second backend is still running:\n" << second.log();
  EXPECT_NE(status, 0);
  EXPECT_NE(second.log().find("port " + std::to_string(first.port()) + " is already in use"), std::string::npos)
      << second.log();
  // It stopped before making any of its folders.
  for (const char* folder : {"data", "logs", "storage", "deploy_data", "app_support"})
    EXPECT_FALSE(fs::exists(second.dir() / folder)) << folder;

  // Every request still reaches the first backend and its database.
  for (int i = 0; i < 20; ++i) {
    auto r =
        c->Post("/auth/login", R"({"identifier":"one@example.com","password":"Secret-pass-1"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

// Two backends on one data folder would both run deploys to the same target and rewrite the same
// state files: the second one stops, names the first one's port, and writes nothing (not even to the
// shared log); once the first has gone, the folder is free again. While a backend serves, the
// app-support folder's `.backend-port` names it, and it is gone when that backend stops.
TEST(DataFolderLockTest, SecondBackendOnTheSameDataFolderStopsNamingTheFirst) {
  auto first = std::make_unique<Backend>();
  const fs::path root = first->dir();
  const fs::path port_file = root / "app_support/.backend-port";
  // Written once the port is bound, a moment after it accepts connections.
  auto holds = [&](int port) {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(port_file) && testing_support::read_file(port_file) == std::to_string(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(holds(first->port())) << first->log();
  EXPECT_EQ(testing_support::read_file(root / "data/backend.lock"), std::to_string(first->port()));

  BackendOptions o;
  for (const auto& [name, value] : testing_support::backend_folder_env(root)) o.env[name] = value;
  o.env["ZOM_DB_PATH"] = (root / "data/second.db").string();
  o.wait_ready = false;
  Backend second(o);
  EXPECT_EQ(second.process().wait(std::chrono::seconds(30)), 1) << second.log();
  const std::string expected =
      "Data folder " + (root / "data").string() + " is in use by the backend on port " + std::to_string(first->port());
  EXPECT_NE(second.log().find(expected), std::string::npos) << second.log();
  EXPECT_FALSE(fs::exists(root / "data/second.db"));
  EXPECT_EQ(testing_support::read_file(root / "logs/zomwell.log").find("is in use by the backend"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(port_file), std::to_string(first->port()));
  auto health = first->client()->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The first one stops: its port file goes, and the folder takes a new backend.
  first->process().terminate();
  EXPECT_FALSE(fs::exists(port_file));
  Backend third(o);
  EXPECT_TRUE(third.wait_ready()) << third.log();
  EXPECT_TRUE(holds(third.port())) << third.log();
  third.process().terminate();
  first.reset();
}

}  // namespace
}  // namespace zom
