/*
 * Runs ensure_vek_environment, the first-run provisioning of the bundled VEK node, in a throwaway
 * home. A run looks for a bundled source and an existing install, starts the setup script through
 * bash, and appends one entry to a log; a failure is also passed to the print callback. The tests
 * use either the real script from the shell's resources or a short one that fails in a chosen way.
 * They then compare three things: the printed lines, the log entries and what lies in the install
 * folder.
 */
#include "core/first_run.h"

#include <gtest/gtest.h>

#include <regex>

#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// An installed bundle in a throwaway home: the shell program at install/tessaryn, so install/ is the
// resources folder; the node source is a package.json and one script.
class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    write_file(resources() / "vendor/vek/package.json", R"({"name":"vek","version":"0.0.1","private":true})");
    write_file(resources() / "vendor/vek/server.js", "console.log('vek');\n");
    use_real_script();
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path resources() const { return tmp_.path() / "install"; }
  fs::path program() const { return resources() / "tessaryn"; }
  fs::path script() const { return resources() / "first-run/first_run_vek_setup.sh"; }
  fs::path installed() const { return home() / ".local/share/Olvanor/VEK/app"; }
  fs::path log() const { return home() / ".local/share/com.olvanor.tessaryn/logs/vek-first-run.log"; }
  std::string log_text() const { return fs::exists(log()) ? read_file(log()) : ""; }

  void use_real_script() {
    fs::create_directories(script().parent_path());
    // SHELL_RESOURCES_DIR has to be a string literal, as it is joined to the path by the
    // preprocessor's literal concatenation. The copy lets a test delete or replace the script
    // without touching the source.
    fs::copy_file(SHELL_RESOURCES_DIR "/first-run/first_run_vek_setup.sh", script(),
                  fs::copy_options::overwrite_existing);
  }
  // Replaces the script's content; no execute bit is needed because bash is given the file as an
  // argument.
  void use_script(const std::string& body) { write_file(script(), body); }

  // Runs the first-run thread's body and returns what it printed.
  std::vector<std::string> run() {
    // An empty result means success or nothing to do, since only failures are printed; tests tell
    // the two apart by the log and the install folder.
    std::vector<std::string> lines;
    ensure_vek_environment(program(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }

  // The log's entries, split at each "[seconds] " that starts a line.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const std::string text = log_text();
    static const std::regex head(R"((^|\n)\[\d+\] )");
    std::vector<std::size_t> starts;
    for (std::sregex_iterator it(text.begin(), text.end(), head), end; it != end; ++it) {
      // A match in mid-text includes the line feed before the bracket, so the start moves on by
      // one. For "[1] a\n[2] b\n" the matches are at 0 and 5, the starts 0 and 6, and each entry
      // keeps its own final line feed.
      starts.push_back(static_cast<std::size_t>(it->position()) + (it->str()[0] == '\n' ? 1 : 0));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : text.size();
      out.push_back(text.substr(starts[i], to - starts[i]));
    }
    return out;
  }

  TempDir tmp_;
  // These initializers call home(), which reads tmp_, so tmp_ must stay declared above them.
  ScopedEnv home_{"HOME", home().string()};
  ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv app_dir_{"TESSARYN_APP_DIR", std::nullopt};
  // A key in the shell's own environment, which the setup script must not inherit.
  ScopedEnv key_{"TESSARYN_SECRETS_KEY", "not-for-children"};
};

TEST_F(FirstRun, BundledScriptInstallsTheNodeOnceAndLogsItsExitStatus) {
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(read_file(installed() / "package.json"), read_file(resources() / "vendor/vek/package.json"));
  EXPECT_EQ(read_file(installed() / "server.js"), "console.log('vek');\n");
  // Nothing of the staging is left beside the install folder.
  std::vector<std::string> beside;
  // The script builds its copy next to the target, so a leftover from that step would show up as a
  // second name here.
  for (const auto& e : fs::directory_iterator(installed().parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"app"});

  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u) << log_text();
  // The whole entry has to match, including the empty error section. Only the seconds and the path
  // before Olvanor are left open, as they change with each run.
  EXPECT_TRUE(std::regex_match(logged[0], std::regex(R"(\[\d+\] setup script exit status: exit status: 0
--- stdout ---
VEK installed at .*/Olvanor/VEK/app
--- stderr ---
\n)")))
      << logged[0];

  // Installed: the next start does nothing, even without the script.
  fs::remove(script());
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(FirstRun, AFailingScriptIsReportedWithItsErrorOutputAndTriedAgainNextStart) {
  // The blanks before "disk full" and the final line feed are there to be trimmed: neither reaches
  // the printed message or the log, while the line feed between the two lines stays.
  use_script("echo partial\necho '  disk full' >&2\necho 'second line' >&2\nexit 3\n");
  auto printed = run();
  EXPECT_EQ(printed,
            std::vector<std::string>{"VEK first-run provisioning skipped: VEK first-run setup failed: disk full\n"
                                     "second line"});
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u) << log_text();
  EXPECT_NE(logged[0].find("] setup script exit status: exit status: 3\n--- stdout ---\npartial\n--- stderr ---\n"
                           "disk full\nsecond line\n"),
            std::string::npos)
      << logged[0];
  EXPECT_FALSE(fs::exists(installed()));

  // A failure leaves no mark that would stop a later attempt, so the second start runs the script
  // again and adds its own entry.
  run();
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(FirstRun, ScriptGetsTheTwoFoldersButNotTheSecretsKey) {
  // The script prints what it was given as standard output, which the log then preserves. $0 shows
  // that bash received the script's full path, and the non-zero exit does not keep the output out
  // of the log.
  use_script(
      "printf '%s\\n%s\\n%s\\n%s' \"$VEK_BUNDLED_SRC\" \"$VEK_INSTALL_DIR\" \"${TESSARYN_SECRETS_KEY-unset}\" \"$0\"\n"
      "exit 1\n");
  // Overrides the fixture's unset variable for this test, so both the install folder and the log
  // move away from home/.local/share.
  ScopedEnv data("XDG_DATA_HOME", (tmp_.path() / "xdg-data").string());
  run();
  // The log follows the data folder too.
  const std::string logged = read_file(tmp_.path() / "xdg-data/com.olvanor.tessaryn/logs/vek-first-run.log");
  EXPECT_NE(logged.find("--- stdout ---\n" + (resources() / "vendor/vek").string() + "\n" +
                        (tmp_.path() / "xdg-data/Olvanor/VEK/app").string() + "\nunset\n" + script().string() +
                        "\n--- stderr ---\n\n"),
            std::string::npos)
      << logged;
}

TEST_F(FirstRun, AScriptEndedBySignalIsLoggedWithTheSignal) {
  // $$ is the pid of bash itself, so the shell dies by the signal and has no exit code. It wrote
  // no error output, which is why the printed message ends right after the colon.
  use_script("kill -KILL $$\n");
  EXPECT_EQ(run(), std::vector<std::string>{"VEK first-run provisioning skipped: VEK first-run setup failed: "});
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_NE(entries()[0].find("setup script exit status: signal: 9 (SIGKILL)\n"), std::string::npos) << log_text();
}

TEST_F(FirstRun, NothingHappensFromACheckoutOrWithoutABundledNode) {
  const fs::path checkout = tmp_.path() / "checkout";
  write_file(checkout / "server/app/main.cc", "");
  {
    // The variable alone is enough to count as a checkout, although the program path still points
    // into the installed bundle.
    ScopedEnv app("TESSARYN_APP_DIR", checkout.string());
    EXPECT_TRUE(run().empty());
  }
  {
    // A shell program inside a checkout, found by its parents.
    std::vector<std::string> lines;
    ensure_vek_environment(checkout / "build/bin/tessaryn", [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty());
  }
  fs::remove_all(resources() / "vendor");
  EXPECT_TRUE(run().empty());
  EXPECT_FALSE(fs::exists(installed()));
  // Even the log folder is missing, so these cases return before anything is written; a run with
  // nothing to provision must leave the home as it was.
  EXPECT_FALSE(fs::exists(log().parent_path())) << log_text();
}

TEST_F(FirstRun, AMissingScriptIsLoggedAsAFailureBeforeItRan) {
  fs::remove(script());
  const std::string text = "VEK first-run setup script is missing at " + script().string();
  EXPECT_EQ(run(), std::vector<std::string>{"VEK first-run provisioning skipped: " + text});
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  // The path goes into a pattern, so its special characters are escaped first: $& stands for the
  // matched character, and "." becomes "\.". Without this a dot in the path would match any
  // character.
  EXPECT_TRUE(std::regex_match(
      logged[0], std::regex(R"(\[\d+\] FAILED before the setup script ever ran: )" +
                            std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
      << logged[0];
}

TEST_F(FirstRun, BashThatCannotBeStartedIsAFailureBeforeTheScriptRan) {
  // The folder does not exist, so bash is not found and the launch itself fails. The log must say
  // that the script never ran, as opposed to giving an exit status.
  ScopedEnv path("PATH", (tmp_.path() / "empty").string());
  auto printed = run();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0],
            "VEK first-run provisioning skipped: Could not run VEK first-run setup: No such file or directory");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_NE(entries()[0].find("] FAILED before the setup script ever ran: Could not run VEK first-run setup: "),
            std::string::npos);
}

TEST_F(FirstRun, BundledScriptRefusesDependenciesWithoutABundledCache) {
  // A package with dependencies needs an npm cache in the bundle, and this one has none. The real
  // script has to refuse instead of installing a node that lacks its modules.
  write_file(resources() / "vendor/vek/package.json",
             R"({"name":"vek","version":"0.0.1","dependencies":{"left-pad":"1.3.0"}})");
  auto printed = run();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("VEK first-run provisioning skipped: VEK first-run setup failed: VEK has dependencies but "
                            "the bundle carries no npm cache at "),
            std::string::npos)
      << printed[0];
  EXPECT_FALSE(fs::exists(installed()));
  std::vector<std::string> beside;
  // The parent folder was made before the refusal, so it can be listed, and it must be empty: a
  // failed run takes its staging away again.
  for (const auto& e : fs::directory_iterator(installed().parent_path())) beside.push_back(e.path().filename());
  EXPECT_TRUE(beside.empty()) << beside.size();
}

TEST(FirstRunText, InvalidUtf8IsReplacedAndExitsAreDescribed) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split so that the b is not read as a further hex digit of the escape. One
  // invalid byte gives one replacement character, and the text around it survives.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A valid beginning that breaks off counts as one error, so two bytes give one replacement. In
  // the next case 0xA0 cannot follow 0xED, so no valid beginning forms and each of the three bytes
  // is replaced by itself.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // cut short
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // Exit code and signal exclude each other, and the one that is present picks the wording; the
  // last argument adds the core dump note.
  EXPECT_EQ(describe_exit(0, std::nullopt, false), "exit status: 0");
  EXPECT_EQ(describe_exit(std::nullopt, 11, true), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace tessaryn::shell
