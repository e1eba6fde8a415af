#include "services/mcp_proxy/install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_testing.h"
#include "services/launcher_testing.h"
#include "support/testing.h"

namespace zom::mcp_proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A shell script standing in for an interpreter.
fs::path fake_program(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

class McpProxyInstall : public ::testing::Test {
 protected:
  // The test's own context's launcher and command.
  ProcessLauncher launcher;
  LaunchCommand launch{launcher};

  // The settings start-up reads: the shipped script named by TESSARYN_MCP_PROXY_SOURCE.
  Environment env(std::optional<std::string> proxy_source = std::nullopt) const {
    Environment e;
    e.mcp_proxy_source = proxy_source.value_or(source.string());
    return e;
  }
  fs::path installed_path() const { return mcp_proxy::installed_path(app_support); }

  TempDir tmp;
  fs::path app_support = tmp / "app support";
  fs::path source = tmp / "shipped" / kProxyFileName;
  // The folders of the backend: its own program's, with the app-support folder of the test.
  Paths folders = [this] {
    Paths p = Paths::under(tmp.path());
    p.app_support = app_support;
    return p;
  }();
  log::LogCapture logs;
};

TEST_F(McpProxyInstall, CopiesOnceKeepsAnUnchangedCopyAndReplacesAChangedOne) {
  write_file(source, "print('one')\n");
  auto installed = ensure_installed(env(), folders);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, app_support / "mcp_proxy.py");
  EXPECT_EQ(installed_path(), *installed);
  EXPECT_EQ(read_file(*installed), "print('one')\n");
  EXPECT_EQ(testing_support::file_mode(*installed) & 0500, 0500);
  EXPECT_EQ(logs.count("mcp_proxy_install: installed " + installed->string()), 1);
  EXPECT_EQ(testing_support::list_folder(app_support), std::vector<std::string>{"mcp_proxy.py"});

  // The next start-up with the same shipped script: the installed file is not rewritten.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(*installed, old_time);
  ASSERT_TRUE(ensure_installed(env(), folders));
  EXPECT_EQ(fs::last_write_time(*installed), old_time);
  EXPECT_EQ(logs.count("mcp_proxy_install: installed"), 1);

  // A changed shipped script replaces it; the owner's bits come back even when they were taken away.
  fs::permissions(*installed, fs::perms::owner_read | fs::perms::owner_write);
  write_file(source, "print('two')\n");
  ASSERT_TRUE(ensure_installed(env(), folders));
  EXPECT_EQ(read_file(*installed), "print('two')\n");
  EXPECT_NE(fs::last_write_time(*installed), old_time);
  EXPECT_EQ(testing_support::file_mode(*installed) & 0500, 0500);
  EXPECT_EQ(logs.count("mcp_proxy_install: installed"), 2);
  EXPECT_EQ(testing_support::list_folder(app_support), std::vector<std::string>{"mcp_proxy.py"});
}

TEST_F(McpProxyInstall, AnInstalledCopyThatIsTheSourceIsLeftAlone) {
  write_file(installed_path(), "print('in place')\n");
  fs::permissions(installed_path(), fs::perms::owner_read | fs::perms::owner_write);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(installed_path(), old_time);
  // Named directly, and through a link.
  fs::create_directories(source.parent_path());
  fs::create_symlink(installed_path(), source);
  for (const fs::path& named : {installed_path(), source}) {
    EXPECT_EQ(ensure_installed(env(named.string()), folders), installed_path());
  }
  EXPECT_EQ(fs::last_write_time(installed_path()), old_time);
  EXPECT_EQ(testing_support::file_mode(installed_path()), 0600);
  EXPECT_EQ(logs.count("mcp_proxy_install: installed"), 0);
  EXPECT_EQ(testing_support::list_folder(app_support), std::vector<std::string>{"mcp_proxy.py"});
}

TEST_F(McpProxyInstall, NoSourceOrNoWritableFolderGivesNothingWithAWarning) {
  // No override and no script beside the program.
  {
    Paths empty_root = folders;
    empty_root.backend_root = tmp / "empty root";
    auto installed = ensure_installed(env(""), empty_root);
    EXPECT_FALSE(installed);
    EXPECT_EQ(logs.count("mcp_proxy_install: mcp_proxy.py not found in this build"), 1);
  }
  // The app-support folder lies under a regular file.
  write_file(source, "print('x')\n");
  write_file(tmp / "blocker", "");
  folders.app_support = tmp / "blocker" / "app";
  EXPECT_FALSE(ensure_installed(env(), folders));
  EXPECT_EQ(logs.count("mcp_proxy_install: could not install " + (tmp / "blocker" / "app" / "mcp_proxy.py").string()),
            1);
  EXPECT_FALSE(launch.get(env(), folders));
}

TEST_F(McpProxyInstall, TheShippedScriptIsTheOneBesideTheProgram) {
  // The build copies the script beside the programs of build/bin, this test program among them.
  auto shipped = source_path(env(""), folders);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(*shipped, Paths::resolve().backend_root / "mcp_proxy.py");
  EXPECT_NE(read_file(*shipped).find("Tessaryn backend is not running."), std::string::npos);
  // A blank or missing override falls back to it.
  EXPECT_EQ(source_path(env((tmp / "nowhere.py").string()), folders), shipped);
}

class McpProxyInterpreter : public McpProxyInstall {
 protected:
  fs::path bin = tmp / "bin";
  fs::path ok = fake_program(bin / "ok", "exit 0");
  fs::path ok_too = fake_program(bin / "ok-too", "exit 0");
  fs::path fails = fake_program(bin / "fails", "exit 1");
  fs::path hangs = fake_program(bin / "hangs", "exec sleep 30");
  fs::path missing = bin / "missing";
  // No python3 on the search path of the context's children unless a case puts one there.
  McpProxyInterpreter() { launcher = launcher_testing::launcher_with({{"PATH", (tmp / "empty-path").string()}}); }
};

TEST_F(McpProxyInterpreter, TheFirstCandidateThatRunsIsChosen) {
  struct Case {
    const char* what;
    std::string env;  // TESSARYN_MCP_PROXY_PYTHON as start-up reads it (trimmed)
    std::vector<std::string> fixed;
    std::optional<fs::path> chosen;
  };
  const std::vector<Case> cases = {
      {"the variable first", ok_too.string(), {ok.string()}, ok_too},
      {"a missing program named by the variable", missing.string(), {ok.string()}, ok},
      {"exit 1", fails.string(), {ok.string()}, ok},
      {"a time-out", hangs.string(), {ok.string()}, ok},
      {"no variable", "", {fails.string(), ok.string()}, ok},
      {"nothing runs", fails.string(), {hangs.string(), missing.string()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Environment e;
    e.mcp_proxy_python = c.env;
    ProbeOptions options{.limit = 300ms, .fixed_paths = c.fixed};
    auto chosen = python_interpreter(launcher, e, options);
    if (c.chosen) EXPECT_EQ(chosen, c.chosen->string());
    else EXPECT_FALSE(chosen);
  }
}

TEST_F(McpProxyInterpreter, CandidatesComeInOrderOnceAndNeverNameTheBackendItself) {
  fs::path on_path = fake_program(tmp / "path-dir" / "python3", "exit 0");
  const ProcessLauncher search =
      launcher_testing::launcher_with({{"PATH", (tmp / "empty-path").string() + ":" + (tmp / "path-dir").string()}});
  Environment e;
  e.mcp_proxy_python = ok.string();
  EXPECT_EQ(interpreter_candidates(search, e, {.fixed_paths = {ok.string(), fails.string(), ""}}),
            (std::vector<std::string>{ok.string(), fails.string(), on_path.string()}));
  // This very program (the backend, in production), named directly or through a link, is skipped.
  fs::path self = fs::canonical("/proc/self/exe");
  fs::create_symlink(self, bin / "python-link");
  e.mcp_proxy_python = self.string();
  EXPECT_EQ(interpreter_candidates(search, e, {.fixed_paths = {(bin / "python-link").string(), "/proc/self/exe"}}),
            std::vector<std::string>{on_path.string()});
  // Nor when the search path's python3 is a link to it.
  fs::remove(on_path);
  fs::create_symlink(self, on_path);
  EXPECT_EQ(interpreter_candidates(search, e, {.fixed_paths = {ok.string()}}), std::vector<std::string>{ok.string()});
}

TEST_F(McpProxyInterpreter, TheProbeSeesNoBackendSecrets) {
  fs::path seen = tmp / "seen-env";
  fs::path recorder = fake_program(bin / "recorder", "/usr/bin/env > '" + seen.string() + "'");
  // The secrets are in the environment the launcher's children start from, which a child inherits unless
  // the launcher removes them.
  const ProcessLauncher with_secrets =
      launcher_testing::launcher_with({{"PATH", (tmp / "empty-path").string()},
                                       {"TESSARYN_SECRETS_KEY", "envelope-key-value"},
                                       {"ZOM_AUTH_SECRET_KEY", "signing-secret-value"},
                                       {"SMTP_PASSWORD", "smtp-password-value"},
                                       {"ZOM_DB_URI", "postgresql://u:db-password-value@h/db"},
                                       {"HETZNER_API_TOKEN", "cloud-token-value"},
                                       {"TESSARYN_PROBE_MARK", "plain-value"}});
  Environment e;
  e.mcp_proxy_python = recorder.string();
  EXPECT_EQ(python_interpreter(with_secrets, e, {.fixed_paths = {}}), recorder.string());
  std::string env = read_file(seen);
  EXPECT_NE(env.find("TESSARYN_PROBE_MARK=plain-value"), std::string::npos) << env;
  for (const char* secret :
       {"envelope-key-value", "signing-secret-value", "smtp-password-value", "db-password-value", "cloud-token-value"})
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
}

TEST_F(McpProxyInterpreter, TheCommandIsComputedOnceUntilARefresh) {
  write_file(source, "print('proxy')\n");
  const ProbeOptions none_runs{.limit = 300ms, .fixed_paths = {fails.string()}};
  const ProbeOptions one_runs{.limit = 300ms, .fixed_paths = {ok.string()}};

  EXPECT_FALSE(launch.get(env(), folders, false, none_runs));
  EXPECT_EQ(logs.count("mcp_proxy_install: no python3 available to run the proxy"), 1);
  // The "nothing" is kept, even though an interpreter would run now.
  EXPECT_FALSE(launch.get(env(), folders, false, one_runs));
  EXPECT_EQ(logs.count("mcp_proxy_install: no python3 available to run the proxy"), 1);

  const std::vector<std::string> expected{ok.string(), installed_path().string()};
  EXPECT_EQ(launch.get(env(), folders, true, one_runs), expected);
  EXPECT_EQ(launch.get(env(), folders, false, none_runs), expected);
  EXPECT_EQ(read_file(installed_path()), "print('proxy')\n");

  // Another context computes its own: what this one kept is not its answer.
  LaunchCommand other{launcher};
  EXPECT_FALSE(other.get(env(), folders, false, none_runs));
  EXPECT_EQ(launch.get(env(), folders, false, none_runs), expected);
}

TEST_F(McpProxyInstall, TheCommandRunsTheSystemPythonOnTheInstalledPathWithItsBlank) {
  // The real probe, with the product's defaults: Debian's python3 (tests' dependencies install it).
  write_file(source, "print('proxy')\n");
  auto command = launch.get(env(), folders, true);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, (std::vector<std::string>{"/usr/bin/python3", (tmp / "app support" / "mcp_proxy.py").string()}));
}

// Whether `done` holds within a minute; the bound only ends a hang (start-up goes on after the port
// answers, and a busy machine can take a while).
bool eventually(const std::function<bool()>& done) {
  return testing_support::wait_until(done, std::chrono::minutes(1), std::chrono::milliseconds(20));
}

// The built backend installs the script at start-up, and starts without it when it cannot.
TEST(McpProxyAtStartUp, TheBackendInstallsTheScriptOrGoesOnWithoutIt) {
  fs::path shipped = testing_support::backend_binary().parent_path() / "mcp_proxy.py";
  {
    testing_support::Backend b;
    fs::path installed = b.dir() / "app_support" / "mcp_proxy.py";
    ASSERT_TRUE(eventually([&] { return b.log().find("mcp_proxy_install: installed") != std::string::npos; }))
        << b.log();
    ASSERT_TRUE(fs::exists(installed)) << b.log();
    EXPECT_EQ(read_file(installed), read_file(shipped));
    EXPECT_EQ(testing_support::file_mode(installed) & 0500, 0500);
  }
  TempDir tmp;
  write_file(tmp / "blocker", "");
  testing_support::Backend b({.env = {{"TESSARYN_APP_SUPPORT_DIR", (tmp / "blocker" / "app").string()}}});
  auto res = b.client()->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(eventually([&] { return b.log().find("mcp_proxy_install: could not install") != std::string::npos; }))
      << b.log();
}

}  // namespace
}  // namespace zom::mcp_proxy
