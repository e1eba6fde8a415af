// The whole desktop program in a virtual X display (xvfb-run), with a throwaway HOME: what the
// backend receives, what the page sees, the keychain, reuse and stale backends, shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/app_paths.h"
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
  bool window_manager = false;               // openbox in the virtual display (keep-above, moves)
  std::vector<std::string> args;             // the shell's own arguments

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
    if (!probe.contains("page") || !probe["page"].contains("port") || !probe["page"]["port"].is_number())
      return std::nullopt;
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

  // A shell that runs on, in a virtual display of its own; `finish` waits for it. A held shell that a
  // failing test leaves behind is released on the way out, so that it closes itself (and stops its
  // backend) rather than outliving the test.
  struct Running {
    std::unique_ptr<Process> shell;
    fs::path log;
    fs::path probe_dir;
    fs::path hold_until;

    Running() = default;
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;
    ~Running() {
      if (!shell || hold_until.empty() || !shell->running()) return;
      write_file(hold_until, "");
      shell->wait(std::chrono::seconds(30));
    }
  };

  Running launch(const RunOptions& opts = {}) {
    Running out;
    out.probe_dir = tmp_ / ("probe-" + std::to_string(runs_++));
    const std::string display_base = std::to_string(200 + ::getpid() % 30000);
    std::vector<std::string> argv = {XVFB_RUN, "-a", "-n", display_base, "-s", "-screen 0 1600x1000x24 -nolisten tcp"};
    if (opts.keyring) argv.push_back(KEYRING_SESSION);
    if (opts.window_manager) {
      const std::string wm_log = (tmp_ / "openbox.log").string();
      argv.insert(argv.end(), {"/bin/sh", "-c", "openbox --sm-disable >'" + wm_log + "' 2>&1 & exec \"$@\"", "sh"});
    }
    const std::string shell_path = opts.secret_tool ? (tmp_ / "bin").string() : (tmp_ / "empty-bin").string();
    argv.insert(argv.end(),
                {"/usr/bin/env", "PATH=" + shell_path, opts.program.value_or(install() / "tessaryn").string()});
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());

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
    if (opts.hold_until) out.hold_until = *opts.hold_until;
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

  // Runs `body` as an async function in the main page of a shell launched with `hold_until`, once
  // its probe report is written; returns {ok, value} or {ok, error}.
  json page_call(const Running& running, const std::string& body) {
    const fs::path request = running.probe_dir / ("call-" + std::to_string(calls_++) + ".js");
    const fs::path reply = fs::path(request).replace_extension(".json");
    write_file(fs::path(request.string() + ".tmp"), body);
    fs::rename(request.string() + ".tmp", request);
    if (!eventually([&] { return fs::exists(reply); }, std::chrono::seconds(30))) {
      return json{{"ok", false}, {"error", "no answer from the page"}};
    }
    return json::parse(read_file(reply));
  }

  // Starts a held shell and waits for its probe report.
  Running launch_held(RunOptions opts) {
    opts.hold_until = tmp_ / ("release-" + std::to_string(runs_));
    Running r = launch(opts);
    EXPECT_TRUE(eventually([&] { return fs::exists(r.probe_dir / "probe.json"); }, std::chrono::seconds(120)))
        << read_file(r.log);
    return r;
  }
  ShellRun release(Running& r) {
    write_file(r.hold_until, "");
    return finish(r);
  }

  // An X11 tool run against the display of a held shell.
  std::string x11(const Running& r, std::vector<std::string> argv) {
    const json probe = json::parse(read_file(r.probe_dir / "probe.json"));
    std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", probe["x11"].value("DISPLAY", "")}};
    if (probe["x11"]["XAUTHORITY"].is_string()) env["XAUTHORITY"] = probe["x11"]["XAUTHORITY"].get<std::string>();
    const fs::path out = tmp_ / ("x11-" + std::to_string(calls_++) + ".out");
    if (argv[0].find('/') == std::string::npos) argv[0] = "/usr/bin/" + argv[0];
    Process p(argv, env, tmp_.path(), out);
    p.wait(std::chrono::seconds(20));
    return read_file(out);
  }

  // Ids of the windows titled `title` (exactly).
  std::vector<std::string> windows_titled(const Running& r, const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream lines(x11(r, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(line);
    }
    return ids;
  }

  // Top-left corner of a window on the screen.
  std::optional<std::pair<int, int>> position_of(const Running& r, const std::string& id) {
    const std::string text = x11(r, {"xdotool", "getwindowgeometry", id});
    int x = 0, y = 0;
    const auto at = text.find("Position: ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "Position: %d,%d", &x, &y) != 2) return std::nullopt;
    return std::make_pair(x, y);
  }

  // Drags the window `id` with the real pointer: the button goes down on the card at `grip` from
  // its top-left corner, the pointer moves by `by` and the button comes up. The bubble's page
  // asks for the move from its pointerdown; until its page is ready a press starts nothing, so a
  // press that the window does not follow is released and tried again. Returns where the window
  // ended up (nullopt when it never followed).
  std::optional<std::pair<int, int>> drag_window(const Running& r, const std::string& id, std::pair<int, int> grip,
                                                 std::pair<int, int> by) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto from = position_of(r, id);
      if (!from) return std::nullopt;
      const int x = from->first + grip.first, y = from->second + grip.second;
      const std::pair<int, int> target{from->first + by.first, from->second + by.second};
      x11(r, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
      x11(r, {"xdotool", "mousedown", "1"});
      // Every motion after the move has begun brings the window to the same place.
      int wiggle = 0;
      const bool followed = eventually(
          [&] {
            wiggle ^= 1;
            x11(r, {"xdotool", "mousemove", std::to_string(x + by.first + wiggle), std::to_string(y + by.second)});
            x11(r, {"xdotool", "mousemove", std::to_string(x + by.first), std::to_string(y + by.second)});
            return position_of(r, id) == target;
          },
          std::chrono::seconds(8));
      x11(r, {"xdotool", "mouseup", "1"});
      if (followed) return target;
    }
    return std::nullopt;
  }

  // The environment of a start outside any display, with the throwaway home folder.
  std::map<std::string, std::optional<std::string>> without_display() const {
    return {{"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
            {"TESSARYN_APP_DIR", std::nullopt}};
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
  int calls_ = 0;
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
  EXPECT_EQ(first.err.find("tessaryn timing:"), std::string::npos) << "timing printed without being asked";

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

  RunOptions opts;
  opts.extra["TESSARYN_SHELL_TIMING"] = "1";
  ShellRun r = run(opts);
  EXPECT_RAN(r);
  EXPECT_TRUE(started().empty()) << "a backend was started although one was reused";
  EXPECT_EQ(r.page_port(), port);
  // The start time that bench/shell_start.sh reads: the probe's figure and the same on standard error.
  ASSERT_TRUE(r.probe["main_page_loaded_ms"].is_number()) << r.probe.dump();
  const double loaded_ms = r.probe["main_page_loaded_ms"];
  EXPECT_GT(loaded_ms, 0.0);
  double printed_ms = -1;
  long long monotonic_us = -1;
  const auto at = r.err.find("tessaryn timing: main page loaded ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(std::sscanf(r.err.c_str() + at, "tessaryn timing: main page loaded %lf ms, monotonic %lld us", &printed_ms,
                        &monotonic_us),
            2)
      << r.err;
  EXPECT_NEAR(printed_ms, loaded_ms, 0.1);
  EXPECT_GT(monotonic_us, 0);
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
  Process shell({TESSARYN_SHELL_BIN}, without_display(), tmp_.path(), log);
  const int code = shell.wait(std::chrono::seconds(30));
  EXPECT_NE(code, -1) << "still running without a display";
  EXPECT_NE(code, 0);
  EXPECT_EQ(read_file(log), "Tessaryn desktop launch error: cannot open display\n");
  EXPECT_FALSE(fs::exists(data())) << "a backend was looked for without a window to show";
}

// --help and --version answer and exit 0 at once, with a display and without one: no window, no
// backend, no data folder.
TEST_F(DesktopShell, HelpAndVersionPrintAndExitWithOrWithoutADisplay) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");  // must not be started
  struct Case {
    const char* option;
    std::string printed;
  } cases[] = {{"--help", "Usage: tessaryn [--help] [--version]\n"},
               {"-h", "Usage: tessaryn [--help] [--version]\n"},
               {"--version", std::string("tessaryn ") + TESSARYN_VERSION + "\n"},
               {"-V", std::string("tessaryn ") + TESSARYN_VERSION + "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const fs::path log = tmp_ / (std::string("no-display") + c.option + ".log");
    Process bare({(install() / "tessaryn").string(), c.option}, without_display(), tmp_.path(), log);
    EXPECT_EQ(bare.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_file(log).rfind(c.printed, 0), 0u) << read_file(log);

    RunOptions opts;
    opts.args = {c.option};
    ShellRun r = run(opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
    EXPECT_TRUE(r.probe.is_null()) << "a window opened";
  }
  EXPECT_TRUE(started().empty()) << "a backend was started";
  EXPECT_FALSE(fs::exists(data()));
}

// `make run` serves a checkout and an earlier window left a port file naming a port nobody answers
// on: `build/bin/tessaryn` finds the `make run` backend by the data folder it holds and uses it;
// nothing is stopped, and the port file names it again.
TEST_F(DesktopShell, StalePortFileNeverStopsTheHealthyMakeRunBackend) {
  const fs::path root = tmp_ / "checkout";
  write_file(root / "server/app/main.cc", "");
  fs::create_directories(root / "server/data");
  const int port = testing_support::free_port();
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home().string()}, {"TESSARYN_SECRETS_KEY", kKey}, {"TESSARYN_APP_VERSION", std::nullopt}};
  for (const auto& [k, v] : zom::app_paths::source_tree_backend_env(root)) env[k] = v;
  Process backend({REAL_BACKEND_BIN, "--port", std::to_string(port)}, env, root / "server", tmp_ / "make-run.log");
  ASSERT_TRUE(eventually([&] { return shell_test::port_open(port); }, std::chrono::seconds(60))) << backend.output();
  const fs::path port_file = root / "server/data/.backend-port";
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file) && read_file(port_file) == std::to_string(port); }))
      << "the backend did not record its port";
  const int stale = testing_support::free_port();
  write_file(port_file, std::to_string(stale));

  RunOptions opts = RunOptions().waiting_for("Your apps, servers and deployments at a glance.");
  opts.program = TESSARYN_SHELL_BIN;
  opts.app_dir = root;
  ShellRun r = run(opts);
  EXPECT_RAN(r);
  EXPECT_EQ(r.page_port(), port) << r.err;
  EXPECT_TRUE(r.probe["state"]["child_pid"].is_null()) << "the window started a backend of its own";
  EXPECT_EQ(r.probe["waited_out"], false) << r.probe["page"].value("text", "");
  EXPECT_TRUE(backend.running()) << "the healthy backend was stopped\n" << r.err;
  EXPECT_EQ(read_file(port_file), std::to_string(port));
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

// The header's backend chip when the page reaches its backend, as a line of the page's text.
constexpr const char* kBackendConnected = "\nConnected\n";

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
  // The header's backend chip reads "Connected" (the VEK chip's text starts with "VEK").
  EXPECT_NE(r.probe["page"].value("text", "").find(kBackendConnected), std::string::npos)
      << r.probe["page"].value("text", "");
  EXPECT_TRUE(fs::exists(data() / "data/tessaryn.db"));
}

// The web processes the shell `parent` started (WebKit names them WebKitWebProcess; the kernel keeps
// 15 characters of a name).
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      out.push_back(static_cast<pid_t>(std::stoi(stat.substr(0, open))));
    }
  }
  return out;
}

// The window's page process ends (killed, as a crash or the system's memory killer would): the window
// loads its page again and shows the dashboard; a page that keeps ending is loaded again three times
// in five minutes at most, and the window stays open.
TEST_F(DesktopShell, APageWhoseProcessEndsIsLoadedAgainAFewTimes) {
  fs::create_directories(install() / "backend");
  fs::create_symlink(REAL_BACKEND_BIN, install() / "backend/tessaryn-backend");
  const std::string dashboard = "Your apps, servers and deployments at a glance.";
  Running window = launch_held(RunOptions().with_keyring().waiting_for(dashboard));
  ASSERT_TRUE(fs::exists(window.probe_dir / "probe.json")) << read_file(window.log);
  const json probe = json::parse(read_file(window.probe_dir / "probe.json"));
  ASSERT_EQ(probe["waited_out"], false) << probe.dump(2) << read_file(window.log);
  const pid_t shell_pid = probe["pid"];
  auto count = [&](const std::string& text) {
    const std::string log = read_file(window.log);
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Ends the page's process and waits until the shell has heard of it (its line on stderr).
  auto end_page_process = [&](const std::string& line, size_t times) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(eventually([&] { return !(pids = web_processes_of(shell_pid)).empty(); }, std::chrono::seconds(60)))
        << "no web process under the shell";
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return count(line) >= times; }, std::chrono::seconds(60))) << read_file(window.log);
  };
  auto shows_dashboard = [&] {
    json seen;
    const bool shown = eventually(
        [&] {
          seen = page_call(window, "return document.body ? document.body.innerText : '';");
          return seen.value("ok", false) && seen["value"].is_string() &&
                 seen["value"].get<std::string>().find(dashboard) != std::string::npos;
        },
        std::chrono::seconds(120));
    return shown ? std::string() : seen.dump(2);
  };

  const std::string reloaded = "stopped (it crashed); loading it again";
  for (size_t round = 1; round <= 3; ++round) {
    end_page_process(reloaded, round);
    EXPECT_EQ(shows_dashboard(), "") << "round " << round << "\n" << read_file(window.log);
  }
  // A fourth end within five minutes: left as it is, said so, and the window stays open.
  end_page_process("is not loaded again", 1);
  EXPECT_EQ(count(reloaded), 3u) << read_file(window.log);
  EXPECT_TRUE(window.shell->running());
  ShellRun done = release(window);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// `build/bin/tessaryn` of a checkout, started twice with the same home folder: the second window
// reuses the backend of the first instead of stopping it, and both show it online. The source root
// is a throwaway tree (TESSARYN_APP_DIR) and the backend's state folders are set, so nothing of this
// lands in the checkout; the backend reads its version from the checkout's VERSION file, the shell
// carries the one it was built with. Both windows are held open, and every step waits for what the
// next one relies on rather than for a time: a loaded machine only makes it slower.
TEST_F(DesktopShell, TwoLaunchesFromACheckoutShareOneBackend) {
  const fs::path root = tmp_ / "checkout";
  write_file(root / "server/app/main.cc", "");
  fs::create_directories(root / "server/data");
  const fs::path state = tmp_ / "backend-state";
  const std::string dashboard = "Your apps, servers and deployments at a glance.";
  RunOptions opts = RunOptions().waiting_for(dashboard);
  opts.program = TESSARYN_SHELL_BIN;
  opts.app_dir = root;
  opts.extra = {{"TESSARYN_DATA_DIR", (state / "data").string()},
                {"TESSARYN_DEPLOY_DATA_DIR", (state / "deploy_data").string()},
                {"TESSARYN_LOG_DIR", (state / "logs").string()},
                {"TESSARYN_APP_SUPPORT_DIR", (state / "app_support").string()},
                {"TESSARYN_SETTINGS_DIR", (state / "settings").string()},
                {"ZOM_DEFAULT_STORAGE_BASE", (state / "storage").string()}};
  constexpr auto kLimit = std::chrono::seconds(120);

  Running first = launch_held(opts);
  ASSERT_TRUE(fs::exists(first.probe_dir / "probe.json")) << read_file(first.log);
  const json first_probe = json::parse(read_file(first.probe_dir / "probe.json"));
  ASSERT_TRUE(first_probe["state"]["child_pid"].is_number()) << first_probe.dump(2) << read_file(first.log);
  const int backend_pid = first_probe["state"]["child_pid"];
  const int port = first_probe["state"]["port"];

  // What a second launch goes by: the port file names the backend and its /health answers with this
  // version. The first window's page may show before its backend answers, so the test waits for both.
  const std::string version_field = std::string("\"version\":\"") + TESSARYN_VERSION + "\"";
  std::string health_body;
  ASSERT_TRUE(eventually(
      [&] {
        const fs::path port_file = root / "server/data/.backend-port";
        if (!fs::exists(port_file) || read_file(port_file) != std::to_string(port)) return false;
        auto health = httplib::Client("127.0.0.1", port).Get("/health");
        health_body = health ? health->body : "";
        return health && health->status == 200 && health_body.find(version_field) != std::string::npos;
      },
      kLimit))
      << "the first window's backend never answered /health on port " << port << ": " << health_body << "\n"
      << read_file(first.log);

  Running second = launch_held(opts);
  ASSERT_TRUE(fs::exists(second.probe_dir / "probe.json")) << read_file(second.log);
  const json second_probe = json::parse(read_file(second.probe_dir / "probe.json"));
  EXPECT_EQ(second_probe["state"]["port"], port) << second_probe.dump(2) << read_file(second.log);
  EXPECT_TRUE(second_probe["state"]["child_pid"].is_null()) << "the second window started a backend of its own";

  // Both pages get the one port and show the dashboard, the backend online and the one version the
  // backend reports; asked in the pages themselves until they do.
  const std::string shown = std::string("v") + TESSARYN_VERSION;
  for (const Running* window : {&first, &second}) {
    json seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = page_call(*window,
                           "return { port: window.__TESSARYN_BACKEND_PORT__ ?? null,"
                           " text: document.body ? document.body.innerText : '' };");
          const json& v = seen.contains("value") ? seen["value"] : json();
          const std::string text = v.is_object() ? v.value("text", "") : "";
          return v.is_object() && v["port"] == port && text.find(dashboard) != std::string::npos &&
                 text.find(kBackendConnected) != std::string::npos && text.find(shown) != std::string::npos;
        },
        kLimit))
        << seen.dump(2);
  }

  // Closing the second window leaves the backend to the first.
  ShellRun second_done = release(second);
  EXPECT_EQ(second_done.exit_code, 0) << second_done.err;
  EXPECT_TRUE(process_alive(backend_pid)) << "the second launch stopped the first window's backend";
  auto health = httplib::Client("127.0.0.1", port).Get("/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(version_field), std::string::npos) << health->body;

  // Closing the first window stops the backend it started.
  ShellRun first_done = release(first);
  EXPECT_EQ(first_done.exit_code, 0) << first_done.err;
  EXPECT_TRUE(eventually([&] { return !process_alive(backend_pid); }, kLimit)) << "backend still running";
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

constexpr const char* kBubble = "Tessaryn Deployment";

// A shell command from the main page: {ok, value} with the page's {ok, value} or {ok: false, error}.
std::string invoke(const std::string& command) {
  return "try { return { ok: true, value: await window.__TESSARYN_BRIDGE__.invoke('" + command +
         "') }; } catch (e) { return { ok: false, error: e.message }; }";
}

// The bubble under openbox: where it first shows, that it stays one window, that a drag is
// remembered across a restart, the position file's edge cases and the drag without a bubble.
TEST_F(DesktopShell, DeploymentBubbleShowsOnceOnTopAndRemembersWhereItWasDragged) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  const fs::path position = home() / ".config/com.olvanor.tessaryn/deploy-bubble-position";
  RunOptions opts;
  opts.window_manager = true;
  Running first = launch_held(opts);

  const json shown = page_call(first, invoke("show_deploy_bubble"))["value"];
  EXPECT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_TRUE(shown["value"].is_null()) << shown.dump();
  EXPECT_EQ(page_call(first, invoke("show_deploy_bubble"))["value"]["ok"], true);
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually([&] { return !(ids = windows_titled(first, kBubble)).empty(); }))
      << read_file(first.log) << x11(first, {"xdotool", "search", "--name", "Tessaryn"})
      << read_file(first.probe_dir / "probe.json");
  EXPECT_EQ(ids.size(), 1u) << "two shows made two bubbles";
  const std::string id = ids[0];
  // 308 px left of the right edge of the 1600 × 1000 screen, 72 px below its top.
  EXPECT_TRUE(eventually([&] { return position_of(first, id) == std::make_pair(1292, 72); }))
      << x11(first, {"xdotool", "getwindowgeometry", id});
  const std::string props = x11(first, {"xprop", "-id", id, "_NET_WM_STATE", "_MOTIF_WM_HINTS"});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  const std::string geometry = x11(first, {"xdotool", "getwindowgeometry", id});
  EXPECT_NE(geometry.find("Geometry: 288x96"), std::string::npos) << geometry;

  // Without a press on the bubble there is nothing for a move to follow.
  const json unpressed = page_call(first, invoke("start_deploy_bubble_drag"))["value"];
  EXPECT_EQ(unpressed["ok"], false) << unpressed.dump();
  EXPECT_EQ(unpressed["error"], "Could not move deployment bubble: no pointer button is held on it");

  // A real press on the card, moves and a release: the window follows the pointer, its last place
  // is in the position file, and the move ends with the release - a second drag starts from where
  // the first one left it.
  std::optional<std::pair<int, int>> moved = drag_window(first, id, {120, 80}, {-1000, 300});
  ASSERT_EQ(moved, std::make_pair(292, 372)) << read_file(first.log);
  moved = drag_window(first, id, {60, 50}, {400, 200});
  ASSERT_EQ(moved, std::make_pair(692, 572)) << read_file(first.log);
  EXPECT_TRUE(eventually([&] { return fs::exists(position) && read_file(position) == "692,572"; }))
      << (fs::exists(position) ? read_file(position) : "no position file");
  EXPECT_EQ(position_of(first, id), moved);

  // Hidden, the bubble is gone and cannot be dragged.
  EXPECT_EQ(page_call(first, invoke("hide_deploy_bubble"))["value"]["ok"], true);
  EXPECT_TRUE(eventually([&] { return windows_titled(first, kBubble).empty(); }));
  const json refused = page_call(first, invoke("start_deploy_bubble_drag"))["value"];
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Deployment bubble is not open");
  EXPECT_EQ(page_call(first, invoke("hide_deploy_bubble"))["value"]["ok"], true);
  ShellRun first_done = release(first);
  EXPECT_EQ(first_done.exit_code, 0) << first_done.err;

  // A new run puts it back where it was dragged; a third number in the file is ignored.
  Running second = launch_held(opts);
  EXPECT_EQ(page_call(second, invoke("show_deploy_bubble"))["value"]["ok"], true);
  ASSERT_TRUE(eventually([&] { return (ids = windows_titled(second, kBubble)).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return position_of(second, ids[0]) == moved; }));
  page_call(second, invoke("hide_deploy_bubble"));
  ASSERT_TRUE(eventually([&] { return windows_titled(second, kBubble).empty(); }));
  write_file(position, "10,20,30");
  EXPECT_EQ(page_call(second, invoke("show_deploy_bubble"))["value"]["ok"], true);
  ASSERT_TRUE(eventually([&] { return (ids = windows_titled(second, kBubble)).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return position_of(second, ids[0]) == std::make_pair(10, 20); }))
      << x11(second, {"xdotool", "getwindowgeometry", ids[0]});
  ShellRun second_done = release(second);
  EXPECT_EQ(second_done.exit_code, 0) << second_done.err;
}

// With no window manager GTK moves the bubble itself; the drag still follows the real pointer
// and ends on release, and a place left of and above the screen is stored and comes back on the
// next run.
TEST_F(DesktopShell, DeploymentBubbleDraggedWithoutAWindowManagerComesBackThereAfterARestart) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  const fs::path position = home() / ".config/com.olvanor.tessaryn/deploy-bubble-position";
  Running first = launch_held(RunOptions());
  EXPECT_EQ(page_call(first, invoke("show_deploy_bubble"))["value"]["ok"], true);
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually([&] { return (ids = windows_titled(first, kBubble)).size() == 1; })) << read_file(first.log);
  std::optional<std::pair<int, int>> start;
  ASSERT_TRUE(eventually([&] { return (start = position_of(first, ids[0])) == std::make_pair(1292, 72); }));

  const auto moved = drag_window(first, ids[0], {120, 80}, {-1400, -100});
  ASSERT_EQ(moved, std::make_pair(-108, -28)) << read_file(first.log);
  EXPECT_TRUE(eventually([&] { return fs::exists(position) && read_file(position) == "-108,-28"; }))
      << (fs::exists(position) ? read_file(position) : "no position file");
  // After the release the pointer moves on alone (the page call is a round trip through the
  // shell's event loop, behind the pointer's motion).
  x11(first, {"xdotool", "mousemove", "--sync", "800", "600"});
  x11(first, {"xdotool", "mousemove", "--sync", "900", "700"});
  EXPECT_EQ(page_call(first, "return 'after the motion';")["value"], "after the motion");
  EXPECT_EQ(position_of(first, ids[0]), moved);
  EXPECT_EQ(read_file(position), "-108,-28");
  ShellRun first_done = release(first);
  EXPECT_EQ(first_done.exit_code, 0) << first_done.err;

  Running second = launch_held(RunOptions());
  EXPECT_EQ(page_call(second, invoke("show_deploy_bubble"))["value"]["ok"], true);
  ASSERT_TRUE(eventually([&] { return (ids = windows_titled(second, kBubble)).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return position_of(second, ids[0]) == moved; }))
      << x11(second, {"xdotool", "getwindowgeometry", ids[0]});
  ShellRun second_done = release(second);
  EXPECT_EQ(second_done.exit_code, 0) << second_done.err;
}

// Links to other sites go to the browser (a recording xdg-open), never into the app window;
// downloads land in the download folder without overwriting, and the page hears where.
TEST_F(DesktopShell, LinksOpenInTheBrowserAndDownloadsLandInTheDownloadFolder) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  const fs::path opened = tmp_ / "xdg-open.log";
  write_file(tmp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
  fs::permissions(tmp_ / "bin/xdg-open", fs::perms::owner_all);
  Running r = launch_held(RunOptions());

  const json link = page_call(r, R"JS(
    const a = document.createElement('a');
    a.href = 'https://example.test/'; a.target = '_blank'; a.textContent = 'out';
    document.body.appendChild(a); a.click(); a.remove();
    location.href = 'file:///etc/passwd';
    return 'clicked';)JS");
  EXPECT_EQ(link["ok"], true) << link.dump();
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) && read_file(opened) == "https://example.test/\n"; }))
      << (fs::exists(opened) ? read_file(opened) : "xdg-open never ran");
  const json nav = page_call(r, R"JS(
    location.href = 'https://example.test/same-window';
    await new Promise((ok) => setTimeout(ok, 500));
    return location.href;)JS");
  EXPECT_EQ(nav["value"], "tessaryn://localhost/") << nav.dump();
  EXPECT_TRUE(eventually([&] { return read_file(opened).find("/same-window\n") != std::string::npos; }));
  EXPECT_EQ(read_file(opened).find("passwd"), std::string::npos);

  const json downloads = page_call(r, R"JS(
    const seen = [];
    window.addEventListener('tessaryn:download', (e) => seen.push(e.detail));
    for (const text of ['first', 'second']) {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
      a.download = 'report.csv';
      document.body.appendChild(a); a.click(); a.remove();
      const until = Date.now() + 15000;
      const want = seen.length + 1;
      while (seen.length < want && Date.now() < until) await new Promise((ok) => setTimeout(ok, 50));
    }
    return seen;)JS");
  ASSERT_EQ(downloads["ok"], true) << downloads.dump();
  const fs::path folder = home() / "Downloads";
  // Compared without key order: the page's objects come back in whatever order WebKit serialises them.
  const nlohmann::json want = {{{"name", "report.csv"}, {"path", (folder / "report.csv").string()}},
                               {{"name", "report (1).csv"}, {"path", (folder / "report (1).csv").string()}}};
  EXPECT_EQ(nlohmann::json::parse(downloads["value"].dump()), want);
  EXPECT_EQ(read_file(folder / "report.csv"), "first");
  EXPECT_EQ(read_file(folder / "report (1).csv"), "second");

  ShellRun done = release(r);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The installed bundle installs its VEK node on the first start, in the background, once.
TEST_F(DesktopShell, FirstStartOfTheBundleInstallsTheBundledNodeOnce) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  write_file(install() / "vendor/vek/package.json", R"({"name":"vek","version":"0.0.1"})");
  write_file(install() / "vendor/vek/server.js", "console.log('vek');\n");
  fs::create_directories(install() / "first-run");
  fs::copy_file(SHELL_RESOURCES_DIR "/first-run/first_run_vek_setup.sh",
                install() / "first-run/first_run_vek_setup.sh");
  // The shell's PATH is the test's bin folder: bash and the tools the script uses come from there.
  for (const char* tool : {"bash", "dirname", "basename", "mkdir", "mktemp", "tar", "grep", "mv", "rm"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, tmp_ / "bin" / tool);
  }
  const fs::path app = home() / ".local/share/Olvanor/VEK/app";
  const fs::path log = data() / "logs/vek-first-run.log";

  Running held = launch_held(RunOptions());
  ASSERT_TRUE(eventually([&] { return fs::exists(log); })) << read_file(held.log);
  ShellRun first = release(held);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(read_file(app / "server.js"), "console.log('vek');\n");
  EXPECT_NE(read_file(log).find("] setup script exit status: exit status: 0\n"), std::string::npos) << read_file(log);
  EXPECT_EQ(first.err.find("VEK first-run"), std::string::npos) << first.err;

  ShellRun second = run();
  EXPECT_RAN(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string entries = read_file(log);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '['), 1) << entries;
}

TEST_F(DesktopShell, AFailingFirstRunSetupIsReportedAndAFolderOfSourcesDoesNothing) {
  shell_test::install_fake_backend(install() / "backend/tessaryn-backend");
  write_file(install() / "vendor/vek/package.json", R"({"name":"vek"})");
  write_file(install() / "first-run/first_run_vek_setup.sh", "echo 'no space left' >&2\nexit 4\n");
  fs::create_symlink("/usr/bin/bash", tmp_ / "bin/bash");
  RunOptions opts;
  Running r = launch_held(opts);
  const fs::path log = data() / "logs/vek-first-run.log";
  EXPECT_TRUE(eventually([&] { return fs::exists(log); }));
  ShellRun done = release(r);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(done.has_line("VEK first-run provisioning skipped: VEK first-run setup failed: no space left"))
      << done.err;
  EXPECT_NE(read_file(log).find("exit status: 4\n--- stdout ---\n\n--- stderr ---\nno space left\n"), std::string::npos)
      << read_file(log);

  // From a checkout: no install, no log entry, nothing said.
  fs::remove(log);
  const fs::path root = tmp_ / "checkout";
  write_file(root / "server/app/main.cc", "");
  RunOptions source;
  source.app_dir = root;
  ShellRun from_source = run(source);
  EXPECT_RAN(from_source);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(from_source.err.find("VEK"), std::string::npos) << from_source.err;
}

}  // namespace
