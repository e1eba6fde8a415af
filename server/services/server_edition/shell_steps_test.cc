/*
 * Checks the functions that turn a finished command's exit status and output into a result and job
 * log lines, with no target or session involved. The answer tests build a remote::CommandResult by
 * hand, as an exit status and two texts, and pass a callback that collects the log lines in a
 * vector. They then compare both the returned code or value and the wording of the log, including
 * that a password in the output is masked. The port and settings tests need no log and work on
 * plain values and an Environment.
 */
#include "services/server_edition/shell_steps.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/environment.h"
#include "support/testing.h"

namespace zom::server_edition {
namespace {

// Rows that expect 8080 show the fallback at work: zero, a port above 65535, trailing letters and
// empty text are all refused. White space around the digits is accepted. The last row has good
// digits but exit status 1, so the status counts before the text.
TEST(ShellSteps, FrontendPortFromTheEnvLine) {
  struct Case {
    int exit;
    const char* out;
    int port;
  } cases[] = {{0, "8081", 8081}, {0, " 8090\n", 8090}, {0, "0", 8080},   {0, "70000", 8080},
               {0, "80a", 8080},  {0, "", 8080},        {1, "8081", 8080}};
  for (const auto& c : cases) EXPECT_EQ(parse_frontend_port(c.exit, c.out, 8080), c.port) << c.out;
}

TEST(ShellSteps, PreflightAnswers) {
  // One log serves all the answers below, so it is cleared wherever a check depends on what a
  // single answer wrote.
  std::vector<std::string> log;
  auto append = [&](const std::string& l) { log.push_back(l); };
  // The PREFLIGHT_OK line is a marker for the parser and must not reach the job log; the progress
  // line before it does.
  EXPECT_EQ(read_preflight_answer({0, "[preflight] OS: Linux OK\nPREFLIGHT_OK\n", ""}, append), std::nullopt);
  EXPECT_EQ(log, std::vector<std::string>{"[preflight] OS: Linux OK"});
  log.clear();
  // The marker has the form PREFLIGHT_FAIL:code:detail. The code alone is returned and logged, and
  // the detail, here Darwin, stays out of both.
  EXPECT_EQ(read_preflight_answer({1, "PREFLIGHT_FAIL:preflight_os_unsupported:Darwin\n", ""}, append),
            "preflight_os_unsupported");
  EXPECT_EQ(log.back(), "[preflight] Failed: preflight_os_unsupported");  // the bare code
  log.clear();
  // Sudo that did not run the script names itself, never Docker.
  EXPECT_EQ(read_preflight_answer({1, "", "sudo: a password is required password=hunter2"}, append),
            "preflight_sudo_denied");
  // rfind with position 0 can match at the start alone, so this is a starts-with test that leaves
  // the rest of the line open.
  EXPECT_EQ(log.back().rfind("[preflight] Unexpected result (exit 1): ", 0), 0u);
  EXPECT_EQ(log.back().find("hunter2"), std::string::npos);
  // Here sudo's message is in the first text, with carriage returns and a leading blank line,
  // while the case above had it in the second. Both texts have to be searched.
  EXPECT_EQ(read_preflight_answer({1, "\r\ntlogin is not in the sudoers file.\r\n", ""}, append),
            "preflight_sudo_denied");
  EXPECT_EQ(read_preflight_answer({1, "Sorry, user tsudo is not allowed to run sudo on t.\n", ""}, append),
            "preflight_sudo_denied");
  // The flag, not the wording, marks a refused password. Exit status 1 alone would not tell this
  // apart from the denied cases above, and the log line is taken from the second text.
  remote::CommandResult refused{1, "Sorry, try again.\r\n", "The sudo password was refused for tsudo@h."};
  refused.sudo_refused = true;
  EXPECT_EQ(read_preflight_answer(refused, append), kSudoPasswordRefused);
  EXPECT_EQ(log.back(), "[preflight] The sudo password was refused for tsudo@h.");
  // A timeout has its own exit status and is reported as such even though the script had already
  // printed a good line.
  EXPECT_EQ(
      read_preflight_answer({remote::kTimedOutExitCode, "[preflight] OS: Linux OK\n", "Timed out after 9 s."}, append),
      "preflight_timed_out");
  // With no sudo message, marker or timeout to go by, the answer falls through to the Docker code.
  EXPECT_EQ(read_preflight_answer({1, "docker: command not found\n", ""}, append), "preflight_docker_unavailable");
}

TEST(ShellSteps, PreflightSettings) {
  // The REMOTE_INSTALL_* settings as start-up reads them.
  Environment env;
  env.remote_install = {{"REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "100"}};
  // A whole number below the minimum is raised, not refused: 100 becomes 256.
  EXPECT_EQ(PreflightSettings::from(env).min_disk_mb, 256);
  // The size is checked even when the preflight is switched off, so a bad value still throws next
  // to SKIP_PREFLIGHT.
  env.remote_install = {{"REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "lots"}, {"REMOTE_INSTALL_SKIP_PREFLIGHT", "TRUE"}};
  EXPECT_THROW(PreflightSettings::from(env), std::invalid_argument);
}

// The precheck's decision: the config marker first, then the exit status.
TEST(ShellSteps, UpdatePrecheckDecisionTable) {
  // The second row has exit status 0 and still fails, because the marker outranks the status.
  // Statuses 1 to 4 map to their own codes and log nothing, while an unknown status such as 127 is
  // treated as no existing install and logs its output.
  struct Case {
    int exit;
    const char* out;
    std::optional<std::string> code;
    const char* last_line;  // "" for no line
  } cases[] = {
      {5, "COMPOSE_CONFIG_ERR\nyaml: line 3: mapping values are not allowed\n", "update_compose_invalid",
       "[update:precheck] docker compose config failed on target."},
      {0, "COMPOSE_CONFIG_ERR\n", "update_compose_invalid",
       "[update:precheck] docker compose config failed on target."},
      {1, "", "update_no_existing_install", ""},
      {2, "", "update_compose_missing", ""},
      {3, "", "update_data_layout_unknown", ""},
      {4, "", "update_services_unknown", ""},
      {127, "bash: docker: command not found password=hunter2", "update_no_existing_install",
       "[update:precheck] Unexpected exit 127: \nbash: docker: command not found password=***"},
      {0, "  [update:precheck] Existing install, compose, and data paths OK.  \n\n", std::nullopt,
       "[update:precheck] Existing install, compose, and data paths OK."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // The output goes in the second text with the first left empty, so the marker and the progress
    // line must be found there too.
    auto code = read_precheck_answer({c.exit, "", c.out}, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(code, c.code) << c.exit << " " << c.out;
    if (std::string(c.last_line).empty()) {
      EXPECT_TRUE(log.empty()) << c.out;
    } else {
      ASSERT_FALSE(log.empty()) << c.out;
      EXPECT_EQ(log.back().find("hunter2"), std::string::npos);
      // For the unexpected exit the start of the line is compared, and the check above covers the
      // masked password; the other rows must match in full.
      if (c.exit == 127) {
        EXPECT_EQ(log.back().rfind("[update:precheck] Unexpected exit 127: ", 0), 0u) << log.back();
      } else {
        EXPECT_EQ(log.back(), c.last_line);
      }
    }
  }
}

TEST(ShellSteps, ServerVersionIsTheLastLine) {
  // The last line that is not blank counts, trimmed: noise followed by 2.0.0 and an empty line
  // gives 2.0.0. Output of white space alone gives no version.
  struct Case {
    const char* out;
    std::optional<std::string> version;
  } cases[] = {{"1.4.2\n", "1.4.2"}, {"noise\n 2.0.0 \n\n", "2.0.0"}, {"", std::nullopt}, {"\n  \n", std::nullopt}};
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto v = read_server_version_answer({0, c.out, ""}, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(v, c.version) << c.out;
    // One line is logged whether or not a version was found, so the job log shows the outcome
    // either way.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.version
                          ? "[update] Server version before update (from target /health): " + *c.version
                          : "[update] Could not read server version from target /health (will treat as unknown).");
  }
}

TEST(ShellSteps, RollbackArchiveMarkers) {
  std::vector<std::string> log;
  auto append = [&](const std::string& l) { log.push_back(l); };
  // The path markers are in the first text and the time marker in the second, so a marker is
  // accepted from either. The second path is also trimmed.
  auto a = read_rollback_archive_answer(
      {0, "ROLLBACK_PATH=/opt/t/.tessaryn-rollback/a.tar.gz\nROLLBACK_PATH= /opt/t/.tessaryn-rollback/b.tar.gz \n",
       "ROLLBACK_ISO=2026-12-16T06:47:07Z\n"},
      append);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "/opt/t/.tessaryn-rollback/b.tar.gz");  // a later line wins
  EXPECT_EQ(a->created_at, "2026-12-16T06:47:07Z");
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "[update:rollback] Snapshot saved (code only, excludes DB/storage): /opt/t/.tessaryn-rollback/b.tar.gz",
                "[update:rollback] Snapshot time (UTC): 2026-12-16T06:47:07Z"}));
  log.clear();
  // The time is optional: a path alone is enough for an archive.
  a = read_rollback_archive_answer({0, "ROLLBACK_PATH=/x.tar.gz\n", ""}, append);
  ASSERT_TRUE(a);
  EXPECT_EQ(log.size(), 1u);  // no time line without a time
  // Two ways to fail: a path was printed but the command ended with status 1, and the command
  // succeeded without naming a path. Success needs both the status and the path.
  for (const remote::CommandResult& r : {remote::CommandResult{1, "ROLLBACK_PATH=/x.tar.gz\n", "tar: No space left"},
                                         remote::CommandResult{0, "done\n", ""}}) {
    log.clear();
    EXPECT_FALSE(read_rollback_archive_answer(r, append));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("[update:rollback] Failed to create code snapshot: ", 0), 0u) << log[0];
  }
}

TEST(ShellSteps, RestoreAnswer) {
  std::vector<std::string> log;
  auto append = [&](const std::string& l) { log.push_back(l); };
  // Compose's own output comes before the script's line here, so the check looks at the last log
  // line and leaves the earlier ones open.
  EXPECT_TRUE(read_restore_answer(
      {0, " Container x Started\n[update:rollback] Restored app/install from snapshot and restarted compose.\n", ""},
      append));
  EXPECT_EQ(log.back(), "[update:rollback] Restored app/install from snapshot and restarted compose.");
  log.clear();
  // The script's own explanation is logged first, then a line with the exit status.
  EXPECT_FALSE(read_restore_answer({2, "[update:rollback] Snapshot not found: /x\n", ""}, append));
  EXPECT_EQ(log, (std::vector<std::string>{"[update:rollback] Snapshot not found: /x",
                                           "[update:rollback] Restore script exited 2"}));
}

}  // namespace
}  // namespace zom::server_edition
