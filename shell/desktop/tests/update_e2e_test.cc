// Self-update end to end: an installation unpacked from the real package, the page staging a newer
// package from a local HTTPS server and applying it, the bundle updater replacing the installation
// while the old program ends, and the new program coming up with its backend on the new version.
// A package whose program does not come up brings the previous installation back.
//
// The programs run in an X server of the test's own (not xvfb-run): the updater starts the new
// program after the old one has ended, in the same display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "shell_test_support.h"
#include "support/https_server.h"
#include "tessaryn_version.h"

namespace {

namespace fs = std::filesystem;
using shell_test::eventually;
using shell_test::json;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string package(const fs::path& out, const std::string& options = "") {
  auto r = testing_support::run_shell(std::string(SOURCE_ROOT "/scripts/package.sh ") + options +
                                      " '" BUILD_ROOT "' '" + out.string() + "'");
  if (r.status != 0) throw std::runtime_error("scripts/package.sh failed: " + r.out);
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path.substr(path.rfind('\n') + 1);
}

std::string text_of(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { current_package_ = new std::string(package(packages_dir() / "current")); }
  static fs::path packages_dir() {
    static TempDir* dir = new TempDir();
    return dir->path();
  }

  void SetUp() override {
    // A display of our own that outlives the programs.
    for (int n = 400 + ::getpid() % 2000, tries = 0; tries < 20; ++n, ++tries) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display_ = ":" + std::to_string(n);
      xvfb_ = std::make_unique<Process>(
          std::vector<std::string>{XVFB_PROGRAM, display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
          std::map<std::string, std::optional<std::string>>{}, tmp_.path(), tmp_.path() / "xvfb.log");
      if (eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || !xvfb_->running(); },
                     std::chrono::seconds(10)) &&
          xvfb_->running()) {
        break;
      }
    }
    ASSERT_TRUE(xvfb_ && xvfb_->running()) << "no X server could be started";
    // The installation: the current package, unpacked.
    fs::create_directories(tmp_.path() / "opt");
    auto r = testing_support::run_shell("tar -xzf '" + *current_package_ + "' -C '" + (tmp_.path() / "opt").string() +
                                        "' && mv '" + (tmp_.path() / "opt").string() + "'/tessaryn-* '" +
                                        install().string() + "'");
    ASSERT_EQ(r.status, 0);
    fs::create_directories(tmp_.path() / "run");
    fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    write_file(release(), "");
    for (int pid : started_shells()) {
      if (!eventually([&] { return !testing_support::process_alive(pid); }, std::chrono::seconds(20))) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  fs::path install() const { return tmp_.path() / "opt/tessaryn"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data() const { return home() / ".local/share/com.olvanor.tessaryn"; }
  fs::path updater_log() const { return data() / "logs/updater.log"; }
  fs::path probe_dir() const { return tmp_.path() / "probe"; }
  fs::path release() const { return tmp_.path() / "release"; }

  // The shells the updater started (it logs each with its pid).
  std::vector<int> started_shells() const {
    std::vector<int> pids;
    const std::string log = text_of(updater_log());
    std::regex started(R"(started \S+ \(pid ([0-9]+)\))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }

  // Starts the installed program; its page stages `archive` from the HTTPS server and applies it.
  std::unique_ptr<Process> start_and_update(const std::string& archive, const std::string& version,
                                            const std::string& health_seconds) {
    const fs::path served = tmp_.path() / "served";
    fs::create_directories(served);
    fs::copy_file(archive, served / "build.tar.gz");
    server_ = std::make_unique<testing_support::HttpsFileServer>(served);
    const json calls = json::array({{{"command", "stage_update"},
                                     {"args",
                                      {{"url", server_->url("/build.tar.gz")},
                                       {"sha256", testing_support::sha256_of(served / "build.tar.gz")},
                                       {"version", version}}}},
                                    {{"command", "apply_staged_update"}, {"args", json::object()}}});
    write_file(tmp_.path() / "calls.json", calls.dump());
    std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", display_},
        {"HOME", home().string()},
        {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TESSARYN_APP_DIR", std::nullopt},
        {"TESSARYN_SHELL_PROBE_DIR", probe_dir().string()},
        {"TESSARYN_SHELL_PROBE_CALLS", (tmp_.path() / "calls.json").string()},
        {"TESSARYN_SHELL_PROBE_HOLD_UNTIL", release().string()},
        {"TESSARYN_UPDATER_HEALTH_SECONDS", health_seconds},
        {"CURL_CA_BUNDLE", testing_support::test_ca().ca_cert().string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"NO_AT_BRIDGE", "1"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        // The package's knowledge node would outlive the test (nothing stops the node): the backend
        // looks for it where there is none.
        {"VEK_REPO_PATH", (tmp_.path() / "no-vek-node").string()},
    };
    for (const auto& name : shell_test::bundle_variables()) env[name] = std::nullopt;
    return std::make_unique<Process>(std::vector<std::string>{(install() / "tessaryn").string()}, env, tmp_.path(),
                                     tmp_.path() / "old-shell.log");
  }

  // The /health answer of the backend named by the port file, once it reports `version`.
  bool backend_reports(const std::string& version, std::chrono::seconds limit) {
    return eventually(
        [&] {
          const std::string port = text_of(data() / ".backend-port");
          if (port.empty()) return false;
          auto r = testing_support::curl({"--silent", "--max-time", "2", "http://127.0.0.1:" + port + "/health"},
                                         std::chrono::seconds(5));
          return r.body.find("\"version\":\"" + version + "\"") != std::string::npos;
        },
        limit);
  }

  static std::string* current_package_;
  TempDir tmp_;
  std::string display_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<testing_support::HttpsFileServer> server_;
};

std::string* SelfUpdate::current_package_ = nullptr;

TEST_F(SelfUpdate, NewerPackageReplacesTheInstallationAndStarts) {
  const std::string next = package(tmp_.path() / "next", "--version " NEXT_VERSION " --shell '" NEXT_VERSION_SHELL "'");
  auto old_shell = start_and_update(next, NEXT_VERSION, "60");
  const int code = old_shell->wait(std::chrono::seconds(120));
  ASSERT_EQ(code, 0) << "the old program did not end after apply_staged_update\n" << old_shell->output();

  ASSERT_TRUE(eventually([&] { return text_of(updater_log()).find("update complete") != std::string::npos; },
                         std::chrono::seconds(90)))
      << text_of(updater_log());
  EXPECT_EQ(text_of(install() / "VERSION"), std::string(NEXT_VERSION) + "\n");
  EXPECT_EQ(text_of(install().string() + ".previous/VERSION"), std::string(TESSARYN_VERSION) + "\n");
  EXPECT_FALSE(fs::exists(install().string() + ".staging"));
  EXPECT_TRUE(backend_reports(NEXT_VERSION, std::chrono::seconds(5)));

  // The new program's window shows its page; the queue is cleaned, the data folder kept.
  ASSERT_TRUE(eventually([&] { return fs::exists(probe_dir() / "probe.json"); }, std::chrono::seconds(60)))
      << text_of(updater_log());
  const json probe = json::parse(read_file(probe_dir() / "probe.json"));
  EXPECT_TRUE(probe["state"]["child_pid"].is_number()) << probe.dump(2);
  EXPECT_EQ(probe["page"]["calls"], json::array()) << "the new program repeated the update calls";
  EXPECT_FALSE(fs::exists(data() / ".tessaryn-updates/pending.json"));
  EXPECT_TRUE(fs::exists(data() / "data/tessaryn.db"));
  ASSERT_EQ(started_shells().size(), 1u) << text_of(updater_log());
}

TEST_F(SelfUpdate, PackageThatDoesNotComeUpBringsThePreviousInstallationBack) {
  write_file(tmp_.path() / "broken-shell", "#!/bin/sh\necho 'this build is broken' >&2\nexit 1\n");
  fs::permissions(tmp_.path() / "broken-shell", fs::perms::owner_all);
  const std::string broken = package(
      tmp_.path() / "broken", "--version " NEXT_VERSION " --shell '" + (tmp_.path() / "broken-shell").string() + "'");
  const std::string installed_shell = read_file(install() / "tessaryn");

  auto old_shell = start_and_update(broken, NEXT_VERSION, "20");
  ASSERT_EQ(old_shell->wait(std::chrono::seconds(120)), 0) << old_shell->output();
  ASSERT_TRUE(
      eventually([&] { return text_of(updater_log()).find("previous installation restored") != std::string::npos; },
                 std::chrono::seconds(60)))
      << text_of(updater_log());
  EXPECT_NE(text_of(updater_log()).find("this build is broken"), std::string::npos) << text_of(updater_log());
  EXPECT_EQ(text_of(install() / "VERSION"), std::string(TESSARYN_VERSION) + "\n");
  EXPECT_TRUE(read_file(install() / "tessaryn") == installed_shell) << "the installed program was not restored";
  EXPECT_FALSE(fs::exists(install().string() + ".previous"));
  EXPECT_FALSE(fs::exists(install().string() + ".failed"));

  // The previous program is started again (logged just after the restore) and its backend answers
  // with the previous version.
  EXPECT_TRUE(eventually([&] { return started_shells().size() == 2u; }, std::chrono::seconds(20)))
      << text_of(updater_log());
  EXPECT_TRUE(backend_reports(TESSARYN_VERSION, std::chrono::seconds(60))) << text_of(updater_log());
  EXPECT_TRUE(fs::exists(data() / "data/tessaryn.db"));
}

}  // namespace
