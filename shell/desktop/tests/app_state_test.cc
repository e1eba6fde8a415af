/*
 * Checks two parts of the shell: AppState, which kills the child process it holds when it is
 * destroyed, and the command router, which turns a JSON message into a reply. The process tests
 * start real programs and read the outcome back from the kernel with waitpid. The router test
 * sends a table of messages through dispatch_message and then compares the names the router noted.
 */
#include "core/app_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/shell_commands.h"
#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

TEST(AppState, ReleasingTheStateKillsTheChildItStarted) {
  SpawnSpec launch;
  launch.argv = {"sleep", "60"};
  std::string error;
  auto child = spawn_detached(launch, &error);
  ASSERT_TRUE(child) << error;
  const pid_t pid = child->pid();
  {
    AppState state(child, 4321);
    EXPECT_EQ(state.port(), 4321);
    EXPECT_EQ(state.child_pid(), pid);
  }
  // The destructor kills but does not reap, so the pid is still there to wait for. Had the child
  // not been killed, sleep would end normally after 60 seconds and WIFSIGNALED would be false.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(AppState, AChildThatAlreadyEndedOrNoChildIsFine) {
  SpawnSpec launch;
  launch.argv = {"true"};
  std::string error;
  auto child = spawn_detached(launch, &error);
  // The program ends at once and is reaped on the next line, so the AppState built from it holds a
  // pid that no longer names a child.
  ASSERT_TRUE(child);
  ::waitpid(child->pid(), nullptr, 0);
  { AppState ended(child, 1); }
  { AppState reused(std::nullopt, 2); }
  AppState none(std::nullopt, 0);
  EXPECT_EQ(none.child_pid(), std::nullopt);
}

TEST(ShellCommands, MessagesAreDecodedAndRouted) {
  CommandRouter router;
  router.add("echo", [](const nlohmann::ordered_json& args) {
    if (!args.contains("text")) return CommandReply::nothing();
    return CommandReply::answer(args["text"].get<std::string>());
  });
  router.add("refuse", [](const nlohmann::ordered_json&) { return CommandReply::failure("Not now"); });

  struct Case {
    const char* message;
    bool ok;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {R"({"command":"echo","args":{"text":"hi"}})", true, "hi", ""},
      {R"({"command":"echo"})", true, std::nullopt, ""},
      {R"({"command":"echo","args":null})", true, std::nullopt, ""},
      {R"({"command":"refuse","args":{}})", false, std::nullopt, "Not now"},
      {R"({"command":"stage_update","args":{}})", false, std::nullopt, "unknown command: stage_update"},
      {R"({"command":"echo","args":[1]})", false, std::nullopt, "shell command arguments must be an object"},
      {R"({"args":{}})", false, std::nullopt, "invalid shell command message"},
      {R"({"command":7})", false, std::nullopt, "invalid shell command message"},
      {"not json", false, std::nullopt, "invalid shell command message"},
  };
  for (const auto& c : cases) {
    CommandReply r = dispatch_message(router, c.message);
    EXPECT_EQ(r.ok, c.ok) << c.message;
    EXPECT_EQ(r.text, c.text) << c.message;
    EXPECT_EQ(r.error, c.error) << c.message;
  }
  // A name is noted once the message has been decoded, even when no handler exists, hence
  // stage_update. The echo with array arguments and the three malformed messages leave no entry,
  // so the three echoes come from the first three rows.
  EXPECT_EQ(router.calls(), (std::vector<std::string>{"echo", "echo", "echo", "refuse", "stage_update"}));
}

}  // namespace
}  // namespace tessaryn::shell
