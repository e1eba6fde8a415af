/*
 * Checks how a leftover backend is recognised and stopped, by its command line, its working folder
 * and the port it listens on. The first two tests compare tables of strings with the expected
 * verdicts. The last one starts real processes that each differ from the wanted backend in one
 * trait, and looks at who is still running after several stop calls. Those processes must already
 * be listening before the port lookup runs, so the helper waits for each port.
 */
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

// Ends every word with a NUL byte, the layout of /proc/<pid>/cmdline on Linux: {"vim", "x"}
// becomes "vim\0x\0", five characters plus the NUL after x.
std::string cmdline(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) {
    out += w;
    out += '\0';
  }
  return out;
}

// The first word alone decides, and its last path component has to equal the program name. An
// editor or grep with that name among its arguments does not count, nor do longer names such as
// tessaryn-backend.log.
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
  // c_str() ends the message at the first NUL, so a failure prints just the program word.
  for (const auto& c : cases) EXPECT_EQ(is_backend_command_line(c.cmdline), c.backend) << c.cmdline.c_str();
}

// The folder itself and folders below it match, with or without a trailing slash. A parent does
// not, and "-old" shows that a common string prefix is not enough.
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

struct Listening {
  std::unique_ptr<Process> process;
  int port = 0;
};

// Starts a long-lived fake backend under the backend's name in `cwd`, listening on a port of its own.
Listening start_named_backend(const TempDir& tmp, const fs::path& cwd, const std::string& tag) {
  // The tag keeps the folders apart, because creating the symlink fails if the name is already
  // taken.
  const fs::path program = tmp / ("bin-" + tag) / "tessaryn-backend";
  shell_test::install_fake_backend(program);
  fs::create_directories(cwd);
  Listening l;
  l.port = testing_support::free_port();
  l.process = std::make_unique<Process>(std::vector<std::string>{program.string(), "--port", std::to_string(l.port)},
                                        std::map<std::string, std::optional<std::string>>{}, cwd, tmp / ("log-" + tag));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in this
  // function.
  EXPECT_TRUE(eventually([&] { return shell_test::port_open(l.port); })) << tag;
  return l;
}

// Only the backend that listens on the named port, in this installation's folder, is stopped: never
// another backend of the same folder (a healthy `make run` one), nor another program on that port.
TEST(StaleBackends, OnlyTheBackendOnTheNamedPortInTheWorkingFolderIsStopped) {
  TempDir tmp;
  const fs::path data = tmp / "share/com.olvanor.tessaryn";
  Listening named = start_named_backend(tmp, data / "data", "named");
  Listening neighbour = start_named_backend(tmp, data, "neighbour");
  Listening sibling = start_named_backend(tmp, tmp / "share/com.olvanor.tessaryn-other", "sibling");
  // Not the backend program, though its folder matches and it listens.
  const int other_port = testing_support::free_port();
  Process other({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(other_port)}, {}, data,
                tmp / "log-other");
  ASSERT_TRUE(eventually([&] { return shell_test::port_open(other_port); }));

  EXPECT_EQ(find_port_holders(static_cast<std::uint16_t>(named.port)), std::vector<pid_t>{named.process->pid()});
  EXPECT_EQ(find_port_holders(static_cast<std::uint16_t>(testing_support::free_port())), std::vector<pid_t>{});

  // The refused calls come first: one port belongs to another program, the other to a backend in a
  // foreign folder.
  EXPECT_EQ(stop_backend_on_port(static_cast<std::uint16_t>(other_port), data), std::vector<pid_t>{});
  EXPECT_EQ(stop_backend_on_port(static_cast<std::uint16_t>(sibling.port), data), std::vector<pid_t>{});
  EXPECT_EQ(stop_backend_on_port(static_cast<std::uint16_t>(named.port), data),
            std::vector<pid_t>{named.process->pid()});
  EXPECT_NE(named.process->wait(std::chrono::seconds(10)), -1);
  EXPECT_TRUE(neighbour.process->running());
  EXPECT_TRUE(sibling.process->running());
  EXPECT_TRUE(other.running());
}

}  // namespace
}  // namespace tessaryn::shell
