// The shared test helpers themselves: environment overrides come back as they were, files and
// shell commands report what is there.
#include "support/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testing_support {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, RestoresEarlierValuesAndAbsence) {
  ::setenv("TESSARYN_T_SET", "before", 1);
  ::unsetenv("TESSARYN_T_UNSET");
  {
    ScopedEnv a("TESSARYN_T_SET", std::nullopt);
    ScopedEnv b("TESSARYN_T_UNSET", "now");
    EXPECT_EQ(env("TESSARYN_T_SET"), std::nullopt);
    EXPECT_EQ(env("TESSARYN_T_UNSET"), "now");
  }
  EXPECT_EQ(env("TESSARYN_T_SET"), "before");
  EXPECT_EQ(env("TESSARYN_T_UNSET"), std::nullopt);
  {
    // A name given twice ends with its value from before the first.
    ScopedEnv many({{"TESSARYN_T_SET", "one"}, {"TESSARYN_T_UNSET", ""}, {"TESSARYN_T_SET", std::nullopt}});
    EXPECT_EQ(env("TESSARYN_T_SET"), std::nullopt);
    EXPECT_EQ(env("TESSARYN_T_UNSET"), "");
  }
  EXPECT_EQ(env("TESSARYN_T_SET"), "before");
  EXPECT_EQ(env("TESSARYN_T_UNSET"), std::nullopt);
  ::unsetenv("TESSARYN_T_SET");
}

TEST(FileHelpersTest, ListModeAndContents) {
  TempDir tmp;
  write_file(tmp / "b" / "inner.txt", "x");
  write_file(tmp / "a.txt", std::string("bytes\0and more", 14));
  ::chmod((tmp / "a.txt").c_str(), 0640);
  EXPECT_EQ(list_folder(tmp.path()), (std::vector<std::string>{"a.txt", "b"}));
  EXPECT_EQ(read_file(tmp / "a.txt"), std::string("bytes\0and more", 14));
  EXPECT_EQ(file_mode(tmp / "a.txt"), 0640);
  EXPECT_EQ(file_mode(tmp / "missing"), -1);
}

TEST(ShellTest, StatusOutputAndPrograms) {
  ShellResult ok = run_shell("printf 'one\\ntwo'; echo hidden >&2");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "one\ntwo");
  EXPECT_EQ(run_shell("exit 3").status, 3);
  EXPECT_EQ(run_shell("kill -9 $$").status, -1);
  auto sh = find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(find_program("tessaryn-no-such-program"), std::nullopt);
}

// A served stand-in takes the port asked for when it is free and answers on it until it is stopped;
// without a port it takes a free one.
TEST(LoopbackServingTest, AskedPortAnswersUntilStopped) {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  std::thread thread;
  const int asked = free_port();
  ASSERT_EQ(serve_on_loopback(server, thread, asked), asked);
  httplib::Client client("127.0.0.1", asked);
  auto answer = client.Get("/ping");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");

  int fd = connect_loopback(asked);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  stop_serving(server, thread);
  EXPECT_FALSE(port_open(asked));
  EXPECT_EQ(connect_loopback(asked), -1);

  httplib::Server any;
  std::thread any_thread;
  const int port = serve_on_loopback(any, any_thread);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(port_open(port));
  stop_serving(any, any_thread);
}

}  // namespace
}  // namespace testing_support
