#include "core/stale_backends.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using shell_test::eventually;
using shell_test::process_alive;
using testing_support::Process;
using testing_support::TempDir;

std::string cmdline(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) {
    out += w;
    out += '\0';
  }
  return out;
}

TEST(StaleBackends, CommandLineMustRunTheBackendProgram) {
  struct Case {
    std::string cmdline;
    bool backend;
  } cases[] = {
      {cmdline({"/opt/tessaryn/backend/tessaryn-backend"}), true},
      {cmdline({"tessaryn-backend", "--port", "8000"}), true},
      {cmdline({"vim", "/src/tessaryn-backend"}), false},
      {cmdline({"less", "-R", "/tmp/tessaryn-backend"}), false},
      {cmdline({"grep", "tessaryn-backend"}), false},
      {cmdline({"/opt/tessaryn-backend-old/run"}), false},
      {cmdline({"/opt/x/tessaryn-backend.log"}), false},
      {cmdline({"tessaryn"}), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backend_command_line(c.cmdline), c.backend) << c.cmdline.c_str();
}

TEST(StaleBackends, WorkingFolderMatchesByPathComponents) {
  struct Case {
    const char* cwd;
    const char* working_dir;
    bool match;
  } cases[] = {
      {"/home/u/.local/share/com.olvanor.tessaryn", "/home/u/.local/share/com.olvanor.tessaryn", true},
      {"/home/u/.local/share/com.olvanor.tessaryn/data", "/home/u/.local/share/com.olvanor.tessaryn", true},
      {"/home/u/.local/share/com.olvanor.tessaryn", "/home/u/.local/share/com.olvanor.tessaryn/", true},
      {"/home/u/.local/share/com.olvanor.tessaryn-old", "/home/u/.local/share/com.olvanor.tessaryn", false},
      {"/home/u/.local/share", "/home/u/.local/share/com.olvanor.tessaryn", false},
      {"/", "/home/u", false},
      {"/home/u", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(working_dir_matches(c.cwd, c.working_dir), c.match) << c.cwd << " vs " << c.working_dir;
  }
}

// Starts a long-lived fake backend under the backend's name in `cwd`.
std::unique_ptr<Process> start_named_backend(const TempDir& tmp, const fs::path& cwd, const std::string& tag) {
  const fs::path program = tmp / ("bin-" + tag) / "tessaryn-backend";
  shell_test::install_fake_backend(program);
  fs::create_directories(cwd);
  return std::make_unique<Process>(
      std::vector<std::string>{program.string(), "--port", std::to_string(testing_support::free_port())},
      std::map<std::string, std::optional<std::string>>{}, cwd, tmp / ("log-" + tag));
}

TEST(StaleBackends, OnlyBackendsInTheWorkingFolderAreStopped) {
  TempDir tmp;
  const fs::path data = tmp / "share/com.olvanor.tessaryn";
  auto inside = start_named_backend(tmp, data, "inside");
  auto deeper = start_named_backend(tmp, data / "data", "deeper");
  auto sibling = start_named_backend(tmp, tmp / "share/com.olvanor.tessaryn-other", "sibling");
  auto elsewhere = start_named_backend(tmp, tmp / "elsewhere", "elsewhere");
  // Not the backend program, though its folder matches.
  Process sleeper({"/bin/sleep", "30"}, {}, data, tmp / "log-sleeper");

  ASSERT_TRUE(eventually([&] {
    auto found = find_backend_processes();
    return std::count(found.begin(), found.end(), inside->pid()) &&
           std::count(found.begin(), found.end(), deeper->pid());
  }));
  ASSERT_EQ(process_working_dir(inside->pid()), fs::weakly_canonical(data));

  std::vector<pid_t> stopped = stop_stale_backends(data);
  std::sort(stopped.begin(), stopped.end());
  std::vector<pid_t> expected = {inside->pid(), deeper->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stopped, expected);
  EXPECT_NE(inside->wait(std::chrono::seconds(10)), -1);
  EXPECT_NE(deeper->wait(std::chrono::seconds(10)), -1);
  EXPECT_TRUE(sibling->running());
  EXPECT_TRUE(elsewhere->running());
  EXPECT_TRUE(sleeper.running());
}

}  // namespace
}  // namespace tessaryn::shell
