#include "services/server_edition/shell_steps.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/environment.h"
#include "support/testing.h"

namespace zom::server_edition {
namespace {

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
  std::vector<std::string> log;
  auto append = [&](const std::string& l) { log.push_back(l); };
  EXPECT_EQ(read_preflight_answer({0, "[preflight] OS: Linux OK\nPREFLIGHT_OK\n", ""}, append), std::nullopt);
  EXPECT_EQ(log, std::vector<std::string>{"[preflight] OS: Linux OK"});
  log.clear();
  EXPECT_EQ(read_preflight_answer({1, "PREFLIGHT_FAIL:preflight_os_unsupported:Darwin\n", ""}, append),
            "preflight_os_unsupported");
  EXPECT_EQ(log.back(), "[preflight] Failed: preflight_os_unsupported");  // the bare code
  log.clear();
  EXPECT_EQ(read_preflight_answer({1, "", "sudo: a password is required password=hunter2"}, append),
            "preflight_docker_unavailable");
  EXPECT_EQ(log.back().rfind("[preflight] Unexpected result (exit 1): ", 0), 0u);
  EXPECT_EQ(log.back().find("hunter2"), std::string::npos);
}

TEST(ShellSteps, PreflightSettings) {
  {
    testing_support::ScopedEnv e("REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "100");
    EXPECT_EQ(PreflightSettings::from(read_environment()).min_disk_mb, 256);
  }
  testing_support::ScopedEnv e(
      {{"REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "lots"}, {"REMOTE_INSTALL_SKIP_PREFLIGHT", "TRUE"}});
  Environment env = read_environment();
  EXPECT_THROW(PreflightSettings::from(env), std::invalid_argument);
}

}  // namespace
}  // namespace zom::server_edition
