// The whole desktop program in a virtual X display (xvfb-run), with a throwaway HOME: what the
// backend receives, what the page sees, the keychain, reuse and stale backends, shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include "shell_test_support.h"
#include "tessaryn_version.h"

namespace {

namespace fs = std::filesystem;
using shell_test::backend_records;
using shell_test::eventually;
using shell_test::json;
using shell_test::kKey;
using shell_test::process_alive;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

struct RunOptions {
  bool keyring = false;                      // a private D-Bus session with an unlocked gnome-keyring
  bool secret_tool = true;                   // whether the shell finds secret-tool on its PATH
  std::string wait_for;                      // page text to wait for before the probe looks
  std::optional<fs::path> program;           // default: the copy in the install folder (bundle layout)
  std::optional<fs::path> app_dir;           // TESSARYN_APP_DIR: the source root of a source-tree start
  std::optional<fs::path> hold_until;        // the window stays open until this file exists
  std::map<std::string, std::string> extra;  // more environment for the shell (and so its backend)

  RunOptions& with_keyring() {
    keyring = true;
    return *this;
  }
  RunOptions& without_secret_tool() {
    secret_tool = false;
    return *this;
  }
  RunOptions& waiting_for(std::string text) {
    wait_for = std::move(text);
    return *this;
  }
};

struct ShellRun {
  int exit_code = -1;
  std::string err;  // the shell's standard error (and that of the wrappers)
  json probe;
  fs::path probe_dir;

  std::optional<int> page_port() const {
    if (!probe.contains("page") || !probe["page"]["port"].is_number()) return std::nullopt;
    return probe["page"]["port"].get<int>();
  }
  bool has_line(const std::string& line) const { return err.find(line + "\n") != std::string::npos; }
};

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install());
    fs::copy_file(TESSARYN_SHELL_BIN, install() / "tessaryn");
    fs::create_directories(home());
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    fs::create_directories(records());
    fs::create_directories(tmp_ / "empty-bin");
    // secret-tool, with every call's arguments written down.
    write_file(tmp_ / "bin/secret-tool", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (tmp_ / "secret-tool.log").string() +
                                             "'\nexec " SECRET_TOOL " \"$@\"\n");
    fs::permissions(tmp_ / "bin/secret-tool", fs::perms::owner_all);
  }

  fs::path install() const { return tmp_ / "install"; }
  fs::path home() const { return tmp_ / "home"; }
  fs::path records() const { return tmp_ / "records"; }
  fs::path data() const { return home() / ".local/share/com.olvanor.tessaryn"; }
  fs::path key_file() const { return data() / "deploy_data/profiles/tessaryn-secrets.key"; }
  std::string secret_tool_log() const {
    return fs::exists(tmp_ / "secret-tool.log") ? read_file(tmp_ / "secret-tool.log") : "";
  }

  // A shell that runs on, in a virtual display of its own; `finish` waits for it.
  struct Running {
    std::unique_ptr<Process> shell;
    fs::path log;
    fs::path probe_dir;
  };

  Running launch(const RunOptions& opts = {}) {
    Running out;
    out.probe_dir = tmp_ / ("probe-" + std::to_string(runs_++));
    const std::string display_base = std::to_string(200 + ::getpid() % 30000);
    std::vector<std::string> argv = {XVFB_RUN, "-a", "-n", display_base, "-s", "-screen 0 1600x1000x24 -nolisten tcp"};
    if (opts.keyring) argv.push_back(KEYRING_SESSION);
    const std::string shell_path = opts.secret_tool ? (tmp_ / "bin").string() : (tmp_ / "empty-bin").string();
    argv.insert(argv.end(),
                {"/usr/bin/env", "PATH=" + shell_path, opts.program.value_or(install() / "tessaryn").string()});

    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home().string()},
        {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TESSARYN_APP_DIR", std::nullopt},
        {"TESSARYN_SHELL_PROBE_DIR", out.probe_dir.string()},
        {"TESSARYN_SHELL_PROBE_WAIT_FOR", opts.wait_for},
        {"FAKE_BACKEND_RECORD_DIR", records().string()},
        {"NO_AT_BRIDGE", "1"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        // Without the keyring session, no bus: the keychain answers at once that it cannot be asked.
        {"DBUS_SESSION_BUS_ADDRESS",
         opts.keyring ? std::nullopt : std::optional<std::string>("unix:path=/nonexistent")},
    };
    for (const auto& name : shell_test::bundle_variables()) env[name] = std::nullopt;
    if (opts.app_dir) env["TESSARYN_APP_DIR"] = opts.app_dir->string();
    if (opts.hold_until) env["TESSARYN_SHELL_PROBE_HOLD_UNTIL"] = opts.hold_until->string();
    for (const auto& [k, v] : opts.extra) env[k] = v;
    out.log = tmp_ / ("shell-" + std::to_string(runs_) + ".log");
    out.shell = std::make_unique<Process>(argv, env, tmp_.path(), out.log);
    return out;
  }

  ShellRun finish(Running& running) {
    ShellRun out;
    out.probe_dir = running.probe_dir;
    out.exit_code = running.shell->wait(std::chrono::seconds(150));
    if (out.exit_code == -1) running.shell->terminate();
    out.err = read_file(running.log);
    if (fs::exists(out.probe_dir / "probe.json")) out.probe = json::parse(read_file(out.probe_dir / "probe.json"));
    return out;
  }

  ShellRun run(const RunOptions& opts = {}) {
    Running running = launch(opts);
    return finish(running);
  }

  // Records of backends started by the shell, oldest first.
  std::vector<json> started() const { return backend_records(records()); }

  std::unique_ptr<Process> start_other_backend(const std::string& version, const fs::path& cwd, int port) {
    const fs::path program = tmp_ / ("other-" + std::to_string(others_++)) / "tessaryn-backend";
    shell_test::install_fake_backend(program);
    fs::create_directories(cwd);
    auto p = std::make_unique<Process>(
        std::vector<std::string>{program.string(), "--port", std::to_string(port)},
        std::map<std::string, std::optional<std::string>>{{"FAKE_BACKEND_VERSION", version},
                                                          {"FAKE_BACKEND_RECORD_DIR", std::nullopt},
                                                          {"TESSARYN_APP_VERSION", std::nullopt}},
        cwd, tmp_ / ("other-" + std::to_string(others_) + ".log"));
    EXPECT_TRUE(eventually([&] { return shell_test::port_open(port); }));
    return p;
  }

  TempDir tmp_;
  int runs_ = 0;
  int others_ = 0;
};

#define EXPECT_RAN(run)                                                      \
  do {                                                                       \
    EXPECT_EQ((run).exit_code, 0) << (run).err;                              \
    ASSERT_FALSE((run).probe.is_null()) << "no probe report\n" << (run).err; \
  } while (0)

TEST_F(DesktopShell, BundleStartHandsOverFoldersPortAndKeyAndStopsItsBackendOnClose) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  ShellRun first = run(RunOptions().with_keyring());
  EXPECT_RAN(first);

  auto backends = started();
  ASSERT_EQ(backends.size(), 1u) << first.err;
  const json& env = backends[0]["env"];
  const int port = backends[0]["port"];
  EXPECT_EQ(first.page_port(), port);
  EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(port));
  EXPECT_EQ(first.probe["state"]["port"], port);
  EXPECT_EQ(first.probe["state"]["child_pid"], backends[0]["pid"]);
  const std::string d = data().string();
  EXPECT_EQ(env.value("TESSARYN_BACKEND_PORT", ""), std::to_string(port));
  EXPECT_EQ(env.value("TESSARYN_SETTINGS_DIR", ""), d);
  EXPECT_EQ(env.value("TESSARYN_DATA_DIR", ""), d + "/data");
  EXPECT_EQ(env.value("TESSARYN_DEPLOY_DATA_DIR", ""), d + "/deploy_data");
  EXPECT_EQ(env.value("TESSARYN_LOG_DIR", ""), d + "/logs");
  EXPECT_EQ(env.value("ZOM_DEFAULT_STORAGE_BASE", ""), d + "/storage");
  EXPECT_EQ(env.value("TESSARYN_APP_VERSION", ""), TESSARYN_VERSION);
  EXPECT_EQ(env.value("ZOM_DB_PATH", ""), d + "/data/tessaryn.db");
  const std::string key = env.value("TESSARYN_SECRETS_KEY", "");
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(backends[0]["cwd"], d);

  // The window and its page.
  EXPECT_EQ(first.probe["window"]["title"], "Tessaryn");
  EXPECT_EQ(first.probe["window"]["initial"], json::array({1440, 900}));
  EXPECT_EQ(first.probe["window"]["after_shrink"], json::array({1100, 700}));
  EXPECT_EQ(first.probe["page"]["origin"], "tessaryn://localhost");
  EXPECT_EQ(first.probe["page"]["bridge"], "object");
  EXPECT_EQ(first.probe["page"]["unknown_command"]["error"], "unknown command: no_such_command");
  EXPECT_EQ(first.probe["page"]["unknown_command"]["is_error"], true);
  EXPECT_EQ(first.probe["page"]["focus_main_window"]["ok"], true);
  EXPECT_TRUE(fs::exists(first.probe_dir / "window.png"));
  // Before the page paints, the window and the web view show the start screen's dark colour, not white.
  EXPECT_EQ(first.probe["background_before_load"], json({{"view", "#0f1011ff"}, {"window", "#0f1011ff"}}));

  // The key goes only through the environment: no command line and no diagnostic holds it.
  EXPECT_NE(secret_tool_log().find("store"), std::string::npos);
  EXPECT_EQ(secret_tool_log().find(key), std::string::npos);
  EXPECT_EQ(backends[0]["argv"].dump().find(key), std::string::npos);
  EXPECT_EQ(first.err.find(key), std::string::npos);
  EXPECT_EQ(first.err.find("Tessaryn backend startup deferred"), std::string::npos) << first.err;

  // Closing the window released the state, which killed the backend.
  EXPECT_TRUE(eventually([&] { return !process_alive(backends[0]["pid"]); })) << "backend still running";

  // The next start finds the dead port, starts anew and reads the same key from the keyring.
  ShellRun second = run(RunOptions().with_keyring());
  EXPECT_RAN(second);
  backends = started();
  ASSERT_EQ(backends.size(), 2u);
  EXPECT_EQ(backends[1]["env"].value("TESSARYN_SECRETS_KEY", ""), key);
  EXPECT_EQ(second.page_port(), backends[1]["port"]);
  EXPECT_EQ(second.err.find("keychain"), std::string::npos) << second.err;
}

TEST_F(DesktopShell, LegacyKeyFileMovesIntoTheKeyring) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  write_file(key_file(), std::string(kKey) + "\n");
  ShellRun first = run(RunOptions().with_keyring());
  EXPECT_RAN(first);
  EXPECT_TRUE(first.has_line("Secrets key migrated from " + key_file().string() + " into the keychain.")) << first.err;
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0]["env"].value("TESSARYN_SECRETS_KEY", ""), kKey);
  EXPECT_EQ(secret_tool_log().find(kKey), std::string::npos);

  ShellRun second = run(RunOptions().with_keyring());
  EXPECT_RAN(second);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(started()[1]["env"].value("TESSARYN_SECRETS_KEY", ""), kKey);
}

TEST_F(DesktopShell, WithoutSecretToolTheBackendFallsBackToItsKeyFile) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  write_file(key_file(), kKey);
  ShellRun with_file = run(RunOptions().without_secret_tool());
  EXPECT_RAN(with_file);
  EXPECT_TRUE(
      with_file.has_line("Keychain unavailable (could not run secret-tool(1): No such file or directory); "
                         "leaving the secrets key file in place."))
      << with_file.err;
  EXPECT_EQ(read_file(key_file()), kKey);
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0]["env"].value("TESSARYN_SECRETS_KEY", ""), kKey);

  fs::remove(key_file());
  ShellRun without_file = run(RunOptions().without_secret_tool());
  EXPECT_RAN(without_file);
  EXPECT_TRUE(without_file.has_line(
      "Could not store a new secrets key in the keychain (could not run secret-tool(1): No such file or directory); "
      "the backend will fall back to its own key file."))
      << without_file.err;
  ASSERT_EQ(started().size(), 2u);
  EXPECT_FALSE(started()[1]["env"].contains("TESSARYN_SECRETS_KEY"));
  EXPECT_EQ(without_file.page_port(), started()[1]["port"]);
}

TEST_F(DesktopShell, HealthyBackendOfThisVersionIsReusedAndKeepsRunning) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  const int port = testing_support::free_port();
  auto running = start_other_backend(TESSARYN_VERSION, data(), port);
  write_file(data() / ".backend-port", std::to_string(port) + "\n");

  ShellRun r = run();
  EXPECT_RAN(r);
  EXPECT_TRUE(started().empty()) << "a backend was started although one was reused";
  EXPECT_EQ(r.page_port(), port);
  EXPECT_TRUE(r.probe["state"]["child_pid"].is_null());
  EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(port) + "\n");
  EXPECT_TRUE(running->running()) << "closing the shell stopped a backend it did not start";
}

TEST_F(DesktopShell, BackendOfAnotherVersionIsStoppedOnlyInTheDataFolder) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  const int old_port = testing_support::free_port();
  auto stale = start_other_backend("3.1.0", data(), old_port);
  auto foreign = start_other_backend("3.1.0", tmp_ / "another-install", testing_support::free_port());
  write_file(data() / ".backend-port", std::to_string(old_port));

  ShellRun r = run();
  EXPECT_RAN(r);
  EXPECT_NE(stale->wait(std::chrono::seconds(10)), -1) << "the stale backend is still running";
  EXPECT_TRUE(foreign->running()) << "a backend of another folder was stopped";
  ASSERT_EQ(started().size(), 1u);
  const int port = started()[0]["port"];
  EXPECT_NE(port, old_port);
  EXPECT_EQ(r.page_port(), port);
  EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(port));
}

TEST_F(DesktopShell, WithoutADisplayItSaysSoAndExitsNonZero) {
  const fs::path log = tmp_ / "no-display.log";
  Process shell({TESSARYN_SHELL_BIN},
                {{"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"HOME", home().string()},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                 {"TESSARYN_APP_DIR", std::nullopt}},
                tmp_.path(), log);
  const int code = shell.wait(std::chrono::seconds(30));
  EXPECT_NE(code, -1) << "still running without a display";
  EXPECT_NE(code, 0);
  EXPECT_EQ(read_file(log), "Tessaryn desktop launch error: cannot open display\n");
  EXPECT_FALSE(fs::exists(data())) << "a backend was looked for without a window to show";
}

TEST_F(DesktopShell, MissingBackendDefersWithPortZero) {
  ShellRun r = run();
  EXPECT_RAN(r);
  EXPECT_TRUE(
      r.has_line("Tessaryn backend startup deferred: Could not find the Tessaryn backend bundled with this "
                 "app (expected at " +
                 (install() / "backend/tessaryn-backend").string() + ")."))
      << r.err;
  EXPECT_EQ(r.page_port(), 0);
  EXPECT_EQ(r.probe["page"]["bridge"], "object");
  EXPECT_FALSE(fs::exists(data() / ".backend-port"));
}

// The real backend and the real web UI: the window shows the dashboard.
TEST_F(DesktopShell, RealBackendShowsTheDashboard) {
  fs::create_directories(install() / "backend");
  fs::create_symlink(REAL_BACKEND_BIN, install() / "backend/tessaryn-backend");
  ShellRun r = run(RunOptions().with_keyring().waiting_for("Your apps, servers and deployments at a glance."));
  EXPECT_RAN(r);
  fs::create_directories(SHELL_ARTIFACTS_DIR);
  if (fs::exists(r.probe_dir / "window.png")) {
    fs::copy_file(r.probe_dir / "window.png", fs::path(SHELL_ARTIFACTS_DIR) / "dashboard.png",
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(r.probe["waited_out"], false) << "the dashboard did not show:\n"
                                          << r.probe["page"].value("text", "") << "\n"
                                          << r.err;
  EXPECT_EQ(r.page_port(), std::stoi(read_file(data() / ".backend-port")));
  EXPECT_NE(r.probe["page"].value("text", "").find("Online"), std::string::npos) << r.probe["page"].value("text", "");
  EXPECT_TRUE(fs::exists(data() / "data/tessaryn.db"));
}

// `build/bin/tessaryn` of a checkout, started twice with the same home folder: the second window
// reuses the backend of the first instead of stopping it, and both show it online. The source root
// is a throwaway tree (TESSARYN_APP_DIR) and the backend's state folders are set, so nothing of this
// lands in the checkout; the backend reads its version from the checkout's VERSION file, the shell
// carries the one it was built with.
TEST_F(DesktopShell, TwoLaunchesFromACheckoutShareOneBackend) {
  const fs::path root = tmp_ / "checkout";
  write_file(root / "server/app/main.cc", "");
  fs::create_directories(root / "server/data");
  const fs::path state = tmp_ / "backend-state";
  RunOptions opts = RunOptions().waiting_for("Your apps, servers and deployments at a glance.");
  opts.program = TESSARYN_SHELL_BIN;
  opts.app_dir = root;
  opts.extra = {{"TESSARYN_DATA_DIR", (state / "data").string()},
                {"TESSARYN_DEPLOY_DATA_DIR", (state / "deploy_data").string()},
                {"TESSARYN_LOG_DIR", (state / "logs").string()},
                {"TESSARYN_APP_SUPPORT_DIR", (state / "app_support").string()},
                {"TESSARYN_SETTINGS_DIR", (state / "settings").string()},
                {"ZOM_DEFAULT_STORAGE_BASE", (state / "storage").string()}};

  RunOptions first_opts = opts;
  first_opts.hold_until = tmp_ / "release-first-window";
  Running first = launch(first_opts);
  ASSERT_TRUE(eventually([&] { return fs::exists(first.probe_dir / "probe.json"); }, std::chrono::seconds(120)))
      << read_file(first.log);
  const json first_probe = json::parse(read_file(first.probe_dir / "probe.json"));
  ASSERT_TRUE(first_probe["state"]["child_pid"].is_number()) << first_probe.dump(2) << read_file(first.log);
  const int backend_pid = first_probe["state"]["child_pid"];
  const int port = first_probe["page"]["port"];
  EXPECT_EQ(first_probe["waited_out"], false) << first_probe["page"].value("text", "");

  ShellRun second = run(opts);
  EXPECT_RAN(second);
  EXPECT_EQ(second.page_port(), port);
  EXPECT_TRUE(second.probe["state"]["child_pid"].is_null()) << "the second window started a backend of its own";
  EXPECT_TRUE(process_alive(backend_pid)) << "the second launch stopped the first window's backend";
  EXPECT_EQ(second.probe["waited_out"], false) << second.probe["page"].value("text", "");

  // Both windows show the backend online and the one version the backend reports.
  const std::string shown = std::string("v") + TESSARYN_VERSION;
  for (const json* probe : std::vector<const json*>{&first_probe, &second.probe}) {
    const std::string text = (*probe)["page"].value("text", "");
    EXPECT_NE(text.find("Online"), std::string::npos) << text;
    EXPECT_NE(text.find(shown), std::string::npos) << text;
  }
  auto health = httplib::Client("127.0.0.1", port).Get("/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(std::string("\"version\":\"") + TESSARYN_VERSION + "\""), std::string::npos)
      << health->body;

  // Closing the first window stops the backend it started.
  write_file(tmp_ / "release-first-window", "");
  ShellRun first_done = finish(first);
  EXPECT_EQ(first_done.exit_code, 0) << first_done.err;
  EXPECT_TRUE(eventually([&] { return !process_alive(backend_pid); })) << "backend still running";
}

// The real backend's /health answer is what the reuse test reads.
TEST_F(DesktopShell, RealBackendOfThisVersionIsReused) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");  // must not be started
  const int port = testing_support::free_port();
  const std::string d = data().string();
  fs::create_directories(data() / "data");
  Process backend({REAL_BACKEND_BIN},
                  {{"HOME", home().string()},
                   {"TESSARYN_BACKEND_PORT", std::to_string(port)},
                   {"TESSARYN_SETTINGS_DIR", d},
                   {"TESSARYN_DATA_DIR", d + "/data"},
                   {"TESSARYN_DEPLOY_DATA_DIR", d + "/deploy_data"},
                   {"TESSARYN_LOG_DIR", d + "/logs"},
                   {"ZOM_DEFAULT_STORAGE_BASE", d + "/storage"},
                   {"TESSARYN_APP_VERSION", TESSARYN_VERSION},
                   {"ZOM_DB_PATH", d + "/data/tessaryn.db"},
                   {"TESSARYN_SECRETS_KEY", kKey}},
                  data(), tmp_ / "real-backend.log");
  ASSERT_TRUE(eventually([&] { return shell_test::port_open(port); }, std::chrono::seconds(30))) << backend.output();
  write_file(data() / ".backend-port", std::to_string(port));

  ShellRun r = run(RunOptions().waiting_for("Your apps, servers and deployments at a glance."));
  EXPECT_RAN(r);
  EXPECT_TRUE(started().empty()) << r.err;
  EXPECT_EQ(r.page_port(), port);
  EXPECT_EQ(r.probe["waited_out"], false) << r.probe["page"].value("text", "");
  EXPECT_TRUE(backend.running()) << "the reused backend was stopped";
}

}  // namespace
