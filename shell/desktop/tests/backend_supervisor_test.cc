/*
 * Runs the real start path, start_backend_if_needed, against fake backend processes in a temporary
 * folder. Each test lays out files, an optional port file and sometimes other running backends,
 * calls start(), and then judges the result from outside: the record the fake backend writes about
 * its own start, the port file, the log of the fake keychain tool and the reported lines.
 * Supervisor stands for an installed bundle; SourceTree moves the program into a checkout, where
 * state folders, arguments and key handling differ.
 */
#include "core/backend_supervisor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/app_layout.h"
#include "core/identity.h"
#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using shell_test::backend_records;
using shell_test::eventually;
using shell_test::json;
using shell_test::kKey;
using shell_test::process_alive;
using shell_test::ScopedEnv;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The fixture redirects what a start reads from its surroundings: PATH finds the fakes first, and
// keychain and records live under tmp_. Tests change ctx_ or the files below tmp_ before they call
// start().
class Supervisor : public ::testing::Test {
 protected:
  Supervisor()
      : app_dir_("TESSARYN_APP_DIR", std::nullopt),
        path_("PATH", shell_test::fakes_dir().string() + ":" + std::getenv("PATH")),
        keychain_("FAKE_KEYCHAIN_DIR", (tmp_ / "keychain").string()),
        records_("FAKE_BACKEND_RECORD_DIR", (tmp_ / "records").string()) {
    fs::create_directories(tmp_ / "keychain");
    fs::create_directories(tmp_ / "records");
    // Unset here so that a value found later in a backend's record was put there by the start and
    // not inherited from the test's own environment. It also lets FAKE_BACKEND_VERSION take
    // effect, since the fake backend prefers TESSARYN_APP_VERSION when that is set.
    for (const auto& name : shell_test::bundle_variables())
      cleared_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    ctx_.program = tmp_ / "install/tessaryn";
    ctx_.data_dir = data();
    // The health poll thread may outlive the test: it holds the sink, not the fixture.
    ctx_.report = [mu = mu_, lines = lines_](const std::string& l) {
      std::lock_guard<std::mutex> lock(*mu);
      lines->push_back(l);
    };
    ctx_.health_poll = HealthPollOptions{500, std::chrono::milliseconds(20)};
  }
  // A fake backend serves until it is killed, so the pids collected by start() are ended here and
  // then reaped, which leaves no zombies for the next test.
  ~Supervisor() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path data() const { return tmp_ / "share/com.olvanor.tessaryn"; }
  fs::path bundled_backend() const { return tmp_ / "install/backend/tessaryn-backend"; }
  // An empty result means that the fake keychain tool has not been run, because its log does not
  // exist before the first call.
  std::string keychain_calls() const {
    return fs::exists(tmp_ / "keychain/calls.log") ? read_file(tmp_ / "keychain/calls.log") : "";
  }
  // Returns a copy taken under the same mutex the report callback uses, since the health poll
  // thread can append while a test is reading.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return *lines_;
  }

  // Tests go through this wrapper instead of calling start_backend_if_needed themselves; a child
  // that is not noted in children_ would keep running after the test.
  BackendStart start() {
    BackendStart r = start_backend_if_needed(ctx_);
    if (r.child) children_.push_back(r.child->pid());
    return r;
  }

  // The record of the backend with `pid`, once it has written it.
  json record_of(pid_t pid) {
    // Stays null if the record does not turn up in time, so callers that index into the result
    // should check it first. The pid is compared because one test can leave records of several
    // backends in the folder.
    json found;
    eventually([&] {
      for (auto& r : backend_records(tmp_ / "records")) {
        if (r["pid"] == pid) found = r;
      }
      return !found.is_null();
    });
    return found;
  }

  // A fake backend that is not the shell's: given version, working folder and port.
  // `answers` false: its /health always answers 503.
  std::unique_ptr<Process> start_other_backend(const std::string& version, const fs::path& cwd, int port,
                                               bool answers = true) {
    // The counter gives each backend a folder of its own. It has already moved on when the log
    // name is built below, so the program in other-0 goes with other-1.log.
    const fs::path program = tmp_ / ("other-" + std::to_string(others_++)) / "tessaryn-backend";
    shell_test::install_fake_backend(program);
    fs::create_directories(cwd);
    // Without a record folder these backends leave no trace in records, so whatever is found there
    // comes from a backend the shell started.
    std::map<std::string, std::optional<std::string>> env = {{"FAKE_BACKEND_VERSION", version},
                                                             {"FAKE_BACKEND_RECORD_DIR", std::nullopt}};
    if (!answers) env["FAKE_BACKEND_HEALTH"] = "never";
    auto p = std::make_unique<Process>(std::vector<std::string>{program.string(), "--port", std::to_string(port)}, env,
                                       cwd, tmp_ / ("other-" + std::to_string(others_) + ".log"));
    // Waits for the listening socket, because a start made earlier would find the port closed and
    // take another path than the one under test.
    EXPECT_TRUE(eventually([&] { return shell_test::port_open(port); }));
    return p;
  }

  // Declared first because the ScopedEnv members below build their values from its path in the
  // constructor's initializer list. Members are initialized in the order of declaration, whatever
  // the order of that list.
  TempDir tmp_;
  ScopedEnv app_dir_, path_, keychain_, records_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  LaunchContext ctx_;
  // Mutex and lines are shared pointers so that the copies captured by the report callback keep
  // them alive after the fixture is gone.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::vector<pid_t> children_;
  int others_ = 0;
};

TEST_F(Supervisor, BundleStartHandsTheBackendItsFoldersPortAndKey) {
  shell_test::install_fake_backend(bundled_backend());
  // With a key already in the fake keychain, the start has to hand over this one and not a new
  // one. The venv file on the next line gives the health poll something to reclaim at the end of
  // the test.
  write_file(tmp_ / "keychain/item", kKey);
  write_file(data() / "venv/bin/python", "legacy runtime");

  BackendStart r = start();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.child);
  ASSERT_NE(r.port, 0);
  json rec = record_of(r.child->pid());
  ASSERT_FALSE(rec.is_null());

  const std::string d = data().string();
  const std::map<std::string, std::string> expected = {
      {"TESSARYN_BACKEND_PORT", std::to_string(r.port)},
      {"TESSARYN_SETTINGS_DIR", d},
      {"TESSARYN_DATA_DIR", d + "/data"},
      {"TESSARYN_DEPLOY_DATA_DIR", d + "/deploy_data"},
      {"TESSARYN_LOG_DIR", d + "/logs"},
      {"ZOM_DEFAULT_STORAGE_BASE", d + "/storage"},
      {"TESSARYN_SECRETS_KEY", kKey},
      {"TESSARYN_APP_VERSION", kAppVersion},
      {"ZOM_DB_PATH", d + "/data/tessaryn.db"},
  };
  // The fallback text makes a variable that is missing show up as "<unset>" in the failure message
  // instead of throwing or looking like an empty value.
  for (const auto& [name, value] : expected) EXPECT_EQ(rec["env"].value(name, "<unset>"), value) << name;
  // A bundled backend gets no arguments: its port travels in TESSARYN_BACKEND_PORT alone, unlike
  // the development backend, which is given --port.
  EXPECT_EQ(rec["argv"], json::array({bundled_backend().string()}));
  // The backend reports its folder as the kernel resolves it, so the expected path has its
  // symbolic links resolved as well; a temporary folder reached through a link would otherwise not
  // match.
  EXPECT_EQ(rec["cwd"], fs::weakly_canonical(data()).string());
  EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(r.port));
  EXPECT_TRUE(fs::is_directory(data() / "data"));
  // The start creates the data folder itself but only names these three in the environment.
  for (const char* left_to_backend : {"deploy_data", "logs", "storage"}) {
    EXPECT_FALSE(fs::exists(data() / left_to_backend)) << left_to_backend;
  }
  // The key must not show up in what the keychain tool logs about its calls.
  EXPECT_EQ(keychain_calls().find(kKey), std::string::npos);

  // The health poll reclaims the legacy runtime once the backend answers.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data() / "venv"); }));
  EXPECT_TRUE(eventually([&] {
    auto l = lines();
    return std::find(l.begin(), l.end(), "Reclaimed legacy " + (data() / "venv").string()) != l.end();
  }));
}

TEST_F(Supervisor, WithoutAKeyTheVariableIsLeftOut) {
  shell_test::install_fake_backend(bundled_backend());
  // The folder does not exist, so secret-tool cannot be found. The backend still starts because it
  // is named by its full path.
  ScopedEnv path("PATH", (tmp_ / "empty-bin").string());
  BackendStart r = start();
  ASSERT_TRUE(r.ok) << r.error;
  json rec = record_of(r.child->pid());
  EXPECT_FALSE(rec["env"].contains("TESSARYN_SECRETS_KEY"));
  for (const auto& name : shell_test::bundle_variables()) {
    if (name != "TESSARYN_SECRETS_KEY") {
      EXPECT_TRUE(rec["env"].contains(name)) << name;
    }
  }
  // Only the first line is compared, since the poll thread may add further ones at any moment.
  EXPECT_EQ(lines().front(),
            "Could not store a new secrets key in the keychain (could not run secret-tool(1): No such file or "
            "directory); the backend will fall back to its own key file.");
}

TEST_F(Supervisor, HealthyBackendOfThisVersionIsReusedAndNothingElseHappens) {
  shell_test::install_fake_backend(bundled_backend());
  const int port = testing_support::free_port();
  auto running = start_other_backend(kAppVersion, data(), port);
  // The blank and the line feed check that the port is read with surrounding whitespace. They also
  // serve as a mark: a start that rewrote the file would leave bare digits, and the comparison
  // below would fail.
  write_file(data() / ".backend-port", " " + std::to_string(port) + "\n");
  // This file must stay where it is. Its absence from the data folder afterwards shows that reuse
  // returns before any settings are carried over.
  write_file(data() / "backend-src/tessaryn_settings.json", "{}");

  BackendStart r = start();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.child);
  EXPECT_EQ(r.port, port);
  EXPECT_EQ(read_file(data() / ".backend-port"), " " + std::to_string(port) + "\n");
  EXPECT_TRUE(backend_records(tmp_ / "records").empty());
  EXPECT_EQ(keychain_calls(), "");
  EXPECT_FALSE(fs::exists(data() / "tessaryn_settings.json"));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(running->running());
}

// The backend on the port the port file names is stopped when it does not answer as this version;
// every other backend is left alone, a healthy one of this version in the same folder included.
TEST_F(Supervisor, OnlyTheBackendOnTheNamedPortIsStoppedBeforeANewStart) {
  shell_test::install_fake_backend(bundled_backend());
  struct Case {
    const char* what;
    const char* version;
    // Each row breaks one condition for reuse: the first answers healthy with the wrong version,
    // the second has the right version but answers 503.
    bool answers;
  } cases[] = {{"another version", "3.1.0", true}, {"no answer", kAppVersion, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int old_port = testing_support::free_port();
    auto stale = start_other_backend(c.version, data(), old_port, c.answers);
    // These two catch a search that is too broad. The first shares version and folder with what
    // the shell wants and differs in its port; the second shares the stale version but runs in
    // another folder.
    auto healthy = start_other_backend(kAppVersion, data(), testing_support::free_port());
    auto foreign = start_other_backend("3.1.0", tmp_ / "someone-else", testing_support::free_port());
    write_file(data() / ".backend-port", std::to_string(old_port));

    BackendStart r = start();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.child);
    EXPECT_NE(r.port, old_port);
    EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(r.port));
    // The stale backend is the test's own child, so its end is seen by waiting for it; -1 means
    // that it was still running after ten seconds.
    EXPECT_NE(stale->wait(std::chrono::seconds(10)), -1) << "the stale backend was not stopped";
    EXPECT_TRUE(healthy->running()) << "a backend not on the named port was stopped";
    EXPECT_TRUE(foreign->running());
    EXPECT_TRUE(process_alive(r.child->pid()));
  }
}

TEST_F(Supervisor, UnusablePortFileLeadsStraightToANewBackend) {
  shell_test::install_fake_backend(bundled_backend());
  // Wrong version, right folder: this is the backend that would be hit if a bad port file led to a
  // search by folder.
  auto bystander = start_other_backend("3.1.0", data(), testing_support::free_port());
  // The values cover text, a negative number, a number above the port limit of 65535 and, as the
  // empty string, no file at all. Each start writes a good port file, so the last round has to
  // remove the one left by the round before.
  for (const char* text : {"abc", "-1", "70000", ""}) {
    SCOPED_TRACE(std::string("port file: [") + text + "]");
    if (*text) write_file(data() / ".backend-port", text);
    else fs::remove(data() / ".backend-port");
    BackendStart r = start();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.child);
    EXPECT_EQ(read_file(data() / ".backend-port"), std::to_string(r.port));
    EXPECT_TRUE(bystander->running()) << "nothing is searched or stopped without a valid port";
  }
}

TEST_F(Supervisor, BundleFailuresEndTheStartWithTheirText) {
  BackendStart missing = start();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Could not find the Tessaryn backend bundled with this app (expected at " +
                               bundled_backend().string() + ").");
  // The backend is looked for before the data folder is made, so a broken bundle leaves nothing
  // behind in the user's home.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(missing.port, 0);

  write_file(bundled_backend(), "#!/bin/sh\nexit 0\n");  // present but not executable
  // With no execute bit set, exec fails with EACCES even for root, which gives the "Permission
  // denied" text below.
  fs::permissions(bundled_backend(), fs::perms::owner_read | fs::perms::owner_write);
  BackendStart refused = start();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Failed to start Tessaryn backend: Permission denied");
  EXPECT_FALSE(refused.child);
  // The port file may only name a backend that was started, so a failed launch must not leave one.
  EXPECT_FALSE(fs::exists(data() / ".backend-port"));

  fs::remove(bundled_backend());
  shell_test::install_fake_backend(bundled_backend());
  // A regular file in the place of a parent folder makes creating the data folder fail. The
  // backend was put back first so that this is the only obstacle.
  write_file(tmp_ / "blocked", "a file where the data folder's parent should be");
  ctx_.data_dir = tmp_ / "blocked/com.olvanor.tessaryn";
  BackendStart unprepared = start();
  EXPECT_FALSE(unprepared.ok);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is the system's own wording.
  EXPECT_EQ(unprepared.error.rfind("Could not prepare " + ctx_.data_dir->string() + ": ", 0), 0u) << unprepared.error;
}

// The base constructor has already set up an installed layout; this one adds server/app/main.cc,
// the file that marks a source checkout, and points the program into it. Since TESSARYN_APP_DIR is
// unset, the checkout is found through the program's parent folders.
class SourceTree : public Supervisor {
 protected:
  SourceTree() {
    write_file(tree() / "server/app/main.cc", "// backend\n");
    ctx_.program = tree() / "build/bin/tessaryn";
  }
  fs::path tree() const { return tmp_ / "checkout"; }
};

TEST_F(SourceTree, DevelopmentBackendKeepsItsStateInTheCheckoutAndNoKeychainIsTouched) {
  shell_test::install_fake_backend(tree() / "build/bin/tessaryn-backend");
  // A key is on offer, so its absence from the backend's environment shows that it was not asked
  // for, not that none existed.
  write_file(tmp_ / "keychain/item", kKey);

  BackendStart r = start();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.child);
  json rec = record_of(r.child->pid());
  EXPECT_EQ(rec["argv"],
            json::array({(tree() / "build/bin/tessaryn-backend").string(), "--port", std::to_string(r.port)}));
  EXPECT_EQ(rec["cwd"], fs::weakly_canonical(tree() / "server").string());
  // Every piece of state in the checkout's data folder (the one `make run` uses), none in the build
  // output; no port, secrets key or version is handed over.
  const std::string data_dir = (tree() / "server/data").string();
  const std::map<std::string, std::string> state = {
      {"ZOM_DB_PATH", data_dir + "/tessaryn.db"},
      {"TESSARYN_DATA_DIR", data_dir},
      {"TESSARYN_DEPLOY_DATA_DIR", data_dir + "/deploy_data"},
      {"TESSARYN_SETTINGS_DIR", data_dir},
      {"ZOM_DEFAULT_STORAGE_BASE", data_dir + "/storage"},
      {"TESSARYN_LOG_DIR", (tree() / "server/logs").string()},
  };
  // Splits the bundle's variables in two: those listed in state must have the checkout's value,
  // the remaining ones must be absent. A variable newly added to bundle_variables() therefore
  // fails here only if a development start sets it without an entry in state.
  for (const auto& name : shell_test::bundle_variables()) {
    if (state.count(name)) {
      EXPECT_EQ(rec["env"].value(name, ""), state.at(name)) << name;
    } else {
      EXPECT_FALSE(rec["env"].contains(name)) << name;
    }
  }
  EXPECT_EQ(rec["env"].value("TESSARYN_APP_SUPPORT_DIR", ""), data_dir);
  EXPECT_EQ(keychain_calls(), "");
  // The port file is the checkout's, beside the one `make run` writes; nothing lands in the home folder.
  EXPECT_FALSE(fs::exists(data() / ".backend-port"));
  EXPECT_EQ(read_file(tree() / "server/data/.backend-port"), std::to_string(r.port));
}

TEST_F(SourceTree, MissingDevelopmentBackendNamesItsPath) {
  BackendStart r = start();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Tessaryn development backend not found at " + (tree() / "build/bin/tessaryn-backend").string() +
                         ". Run Setup Tessaryn.command first.");
}

TEST_F(SourceTree, SourceRootIsFoundFromTheProgramOrNamedByTheEnvironment) {
  EXPECT_EQ(find_app_dir(tree() / "build/bin/tessaryn"), tree());
  EXPECT_EQ(find_app_dir(tree()), tree());
  EXPECT_EQ(find_app_dir(tmp_ / "install/tessaryn"), std::nullopt);
  // An empty program path has no parents to search and must give no result instead of falling back
  // to the working folder.
  EXPECT_EQ(find_app_dir(""), std::nullopt);
  {
    ScopedEnv named("TESSARYN_APP_DIR", tree().string());
    EXPECT_EQ(find_app_dir(tmp_ / "install/tessaryn"), tree());
  }
  {
    ScopedEnv wrong("TESSARYN_APP_DIR", (tmp_ / "install").string());  // no source marker there
    EXPECT_EQ(find_app_dir(tmp_ / "install/tessaryn"), std::nullopt);
    // A folder named wrongly by the variable is passed over, not treated as final, so the search
    // through the parents still finds the checkout.
    EXPECT_EQ(find_app_dir(tree() / "build/bin/tessaryn"), tree());
  }
}

}  // namespace
}  // namespace tessaryn::shell
