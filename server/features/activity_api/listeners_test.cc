// Which process listens on a port (real listeners: python3 -m http.server on IPv4 and on the dual-stack
// IPv6 socket), and when such a process is a project's own (paths compared by components).
#include "features/activity_api/listeners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/testing.h"

namespace zom::activity_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string python() {
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return testing_support::find_program("python3").value_or("python3").string();
}

// Starts the server in `cwd` with `extra` placed after the port, then polls up to 500 times with
// 10 ms pauses, about five seconds. Running out of tries is not reported here, so callers check
// the port themselves.
std::unique_ptr<testing_support::Process> http_server(const fs::path& cwd, int port, std::vector<std::string> extra,
                                                      const fs::path& log) {
  std::vector<std::string> argv{python(), "-m", "http.server", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p =
      std::make_unique<testing_support::Process>(argv, std::map<std::string, std::optional<std::string>>{}, cwd, log);
  for (int i = 0; i < 500 && !testing_support::port_open(port); ++i) std::this_thread::sleep_for(10ms);
  return p;
}

// Two child servers cover the two address families, and a listener inside the test process covers
// the caller's own sockets. All are looked up in one call, together with a port nobody listens on.
TEST(ActivityListeners, ProcessesListeningOnAPortOverIPv4AndIPv6) {
  TempDir tmp;
  fs::create_directories(tmp / "app");
  int v4 = testing_support::free_port(), v6 = testing_support::free_port();
  auto a = http_server(tmp / "app", v4, {"--bind", "127.0.0.1"}, tmp / "v4.log");
  auto b = http_server(tmp / "app", v6, {"--bind", "::"}, tmp / "v6.log");  // dual-stack: in tcp6
  ASSERT_TRUE(testing_support::port_open(v4)) << a->output();
  ASSERT_TRUE(testing_support::port_open(v6)) << b->output();

  // Picked once both servers are up, so it differs from the ports they hold.
  int closed = testing_support::free_port();
  EXPECT_FALSE(port_answers(closed, 250ms));
  // A listener of the calling process itself, with an accepted connection beside it.
  testing_support::SilentListener silent;
  ASSERT_TRUE(port_answers(silent.port(), 250ms));

  std::map<int, std::vector<ProcessFacts>> found = listening_processes({v4, v6, closed, silent.port()});
  // Checked with count, because reading found[closed] would itself create the entry.
  EXPECT_EQ(found.count(closed), 0u);
  for (auto [port, proc] : {std::pair{v4, a.get()}, std::pair{v6, b.get()}}) {
    EXPECT_TRUE(port_answers(port, 250ms));
    // Exactly one process per port: the same server must not turn up twice, for instance once for
    // each address family.
    ASSERT_EQ(found[port].size(), 1u) << port;
    const ProcessFacts& facts = found[port][0];
    EXPECT_EQ(facts.pid, proc->pid());
    // /proc gives the folder with links resolved, so the expected path is made canonical too; the
    // temporary folder may lie behind a link.
    EXPECT_EQ(facts.cwd, fs::canonical(tmp / "app").string());
    ASSERT_GE(facts.args.size(), 4u);
    EXPECT_EQ(facts.args[1], "-m");
    // The command line is the interpreter, "-m", "http.server" and the port, which puts the port
    // at index 3.
    EXPECT_EQ(facts.args[3], std::to_string(port));
  }
  std::vector<ProcessFacts>& self = found[silent.port()];
  // The accepted connection has the same local port but is not in the listening state, so it must
  // not add a second entry.
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].pid, ::getpid());
}

// A table of project places and process facts goes through belongs_to without starting any
// process. The folders, the link and the launcher file exist on disk because links are resolved
// there.
TEST(ActivityListeners, AProcessBelongsToAProjectByPathComponents) {
  // "~" is the home folder handed in: <root>/home.
  testing_support::Workspace ws;
  const fs::path& root = ws.root();
  const fs::path home = root / "home";
  // "app-old" begins with the text "app", the pair on which a plain prefix comparison would give a
  // false match.
  for (const char* d : {"app/sub", "app-old", "home/proj", "elsewhere"}) fs::create_directories(root / d);
  fs::create_directory_symlink(root / "app", root / "link");
  // The name contains a space, so the launcher has to be matched as one whole argument and not
  // split into words.
  testing_support::write_file(root / "Start App.command", "#!/bin/sh\n");
  const std::string app = (root / "app").string(), old = (root / "app-old").string();
  const std::string launcher = (root / "Start App.command").string();

  struct Case {
    const char* what;
    ProjectPlace place;
    ProcessFacts process;
    bool belongs;
  };
  // The pid of 1 is a filler that belongs_to does not look at. Leaving the folder or the launcher
  // empty switches that half of the check off. Cases about arguments mostly run in "/", which lies
  // in no project folder, so only the argument can decide. An option such as "--root=/x/app" is
  // taken as a relative path below the working folder and so does not reach the project.
  const std::vector<Case> cases = {
      {"working folder is the project folder", {app, ""}, {1, {"python3"}, app}, true},
      {"working folder inside it", {app, ""}, {1, {"python3"}, app + "/sub"}, true},
      {"registered with a trailing slash", {app + "/", ""}, {1, {"python3"}, app}, true},
      {"sibling folder sharing the prefix", {app, ""}, {1, {"python3", "-m", "http.server"}, old}, false},
      {"argument equal to the folder", {app, ""}, {1, {"python3", "--directory", app}, "/"}, true},
      {"argument under the folder", {app, ""}, {1, {"node", app + "/server.js"}, "/"}, true},
      {"argument in the sibling folder", {app, ""}, {1, {"python3", "--directory", old}, "/"}, false},
      {"argument that only starts with the folder text", {app, ""}, {1, {"node", app + "-old/server.js"}, "/"}, false},
      {"argument leaving the folder through ..", {app, ""}, {1, {"node", app + "/../app-old/x.js"}, "/"}, false},
      {"folder text inside a longer argument", {app, ""}, {1, {"node", "--root=" + app}, "/"}, false},
      {"relative argument from the working folder", {app, ""}, {1, {"node", "app/server.js"}, root.string()}, true},
      {"folder registered through a link", {(root / "link").string(), ""}, {1, {"python3"}, app}, true},
      {"folder under ~", {"~/proj", ""}, {1, {"python3"}, (root / "home/proj").string()}, true},
      {"the root folder owns nothing", {"/", ""}, {1, {"python3"}, app}, false},
      {"launcher as a whole argument", {"", launcher}, {1, {"/bin/sh", launcher}, "/"}, true},
      {"launcher relative to the working folder",
       {"", launcher},
       {1, {"sh", "Start App.command"}, root.string()},
       true},
      {"launcher text inside a longer argument", {"", launcher}, {1, {"sh", launcher + ".bak"}, "/"}, false},
      {"launcher in an option", {"", launcher}, {1, {"sh", "--script=" + launcher}, "/"}, false},
      {"launcher that is not a path", {"", "npm run dev"}, {1, {"npm", "run", "dev"}, "/"}, false},
      {"launcher text as an argument", {"", "npm run dev"}, {1, {"sh", "-c", "npm run dev"}, "/"}, true},
      {"unreadable process of another user", {app, launcher}, {1, {}, ""}, false},
      {"nothing to compare with", {"", ""}, {1, {"python3", app}, app}, false},
  };
  // EXPECT keeps going after a mismatch, so one run shows every failing case by its description.
  for (const Case& c : cases) EXPECT_EQ(belongs_to(c.process, c.place, home), c.belongs) << c.what;
}

}  // namespace
}  // namespace zom::activity_api
