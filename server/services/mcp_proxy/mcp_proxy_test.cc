// The installed MCP proxy script, run by Debian's python3 against recording MCP stand-ins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "base/paths.h"
#include "base/version.h"
#include "services/mcp_proxy/install.h"
#include "services/mcp_proxy/mcp_stand_in_testing.h"
#include "support/testing.h"

namespace zom::mcp_proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kNotRunning = "Tessaryn backend is not running. Open the Tessaryn app, then try again.";

std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("}})";
}

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

class McpProxyScript : public ::testing::Test {
 protected:
  void SetUp() override {
    Paths folders = Paths::under(tmp.path());  // the script shipped beside the program, installed here
    folders.app_support = app_support;
    auto installed = ensure_installed(Environment{}, folders);
    ASSERT_TRUE(installed);
    script = *installed;
  }

  void write_port(const std::string& text) { write_file(app_support / ".backend-port", text); }
  void write_port(int port) { write_port(std::to_string(port)); }

  // The proxy as an agent platform starts it, told of the app-support folder where it finds the port
  // file. A proxy set in the environment must not be used for the loopback backend.
  std::unique_ptr<Process> start_proxy() {
    return std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", script.string()},
        std::map<std::string, std::optional<std::string>>{{"TESSARYN_APP_SUPPORT_DIR", app_support.string()},
                                                          {"http_proxy", "http://127.0.0.1:9"},
                                                          {"HTTP_PROXY", "http://127.0.0.1:9"},
                                                          {"no_proxy", std::nullopt},
                                                          {"NO_PROXY", std::nullopt}},
        tmp.path(), tmp / "proxy-stderr.log", /*piped=*/true);
  }

  TempDir tmp;
  fs::path app_support = tmp / "app support";
  fs::path script;
};

TEST_F(McpProxyScript, ForwardsEachMessageToThePortNamedInItsFileAtThatMoment) {
  McpStandIn first("first"), second("second");
  write_port(first.port());
  auto proxy = start_proxy();

  // Sent as received (blanks and all), with both headers; the answer is one line.
  const std::string message = R"({ "jsonrpc": "2.0", "id": 1, "method": "ping" })";
  ASSERT_TRUE(proxy->send(message + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong("1"));
  auto got = first.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/mcp");
  EXPECT_EQ(got[0].body, message);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Accept"), "application/json, text/event-stream");

  // The desktop program started a backend on another port: the next message goes there.
  write_port(" +" + std::to_string(second.port()) + "\n");
  ASSERT_TRUE(proxy->send(ping(R"("two")") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong(R"("two")"));
  EXPECT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);

  // A notification is delivered and answered with nothing.
  ASSERT_TRUE(proxy->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n"));
  ASSERT_TRUE(second.wait_for_requests(2));
  EXPECT_EQ(second.requests()[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(proxy->send(ping("3") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong("3"));

  // An answer sent as an event stream still comes out as one line.
  second.set_event_stream(true);
  ASSERT_TRUE(proxy->send(ping("4") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong("4"));
  EXPECT_EQ(proxy->read_line(300ms), std::nullopt);

  proxy->close_input();
  EXPECT_EQ(proxy->wait(10s), 0);
  for (const auto& r : second.requests()) EXPECT_EQ(r.method, "POST");
}

TEST_F(McpProxyScript, RequestsGetAnErrorWhenNoBackendAnswers) {
  McpStandIn failing("failing");
  failing.set_status(500);
  const int closed_port = testing_support::free_port();
  struct Case {
    const char* what;
    std::optional<std::string> port_file;  // nullopt: no file
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no port file", std::nullopt, kNotRunning},
      {"not a number", "abc", kNotRunning},
      {"port 0", "0", kNotRunning},
      {"past the last port", "70000", kNotRunning},
      {"negative", "-1", kNotRunning},
      {"nothing listens", std::to_string(closed_port), kNotRunning},
      {"another status", std::to_string(failing.port()), "Tessaryn backend answered HTTP 500"},
  };
  auto proxy = start_proxy();
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.port_file) write_port(*c.port_file);
    else fs::remove(app_support / ".backend-port");
    // A notification gets no answer, a request the error with its own id.
    ASSERT_TRUE(proxy->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"));
    ++id;
    ASSERT_TRUE(proxy->send(ping(std::to_string(id)) + "\n"));
    EXPECT_EQ(proxy->read_line(10s), error_line(std::to_string(id), -32000, c.message));
  }
  // A string id comes back as it was.
  ASSERT_TRUE(proxy->send(ping(R"("req-7")") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), error_line(R"("req-7")", -32000, "Tessaryn backend answered HTTP 500"));
  EXPECT_EQ(proxy->read_line(300ms), std::nullopt);
  proxy->close_input();
  EXPECT_EQ(proxy->wait(10s), 0);
  EXPECT_NE(testing_support::read_file(tmp / "proxy-stderr.log").find(kNotRunning), std::string::npos);
}

TEST_F(McpProxyScript, ALineThatIsNotJsonGetsAParseErrorAndTheProxyGoesOn) {
  McpStandIn standin;
  write_port(standin.port());
  auto proxy = start_proxy();
  ASSERT_TRUE(proxy->send("this is not json\n\n   \n"));
  EXPECT_EQ(proxy->read_line(10s), error_line("null", -32700, "Parse error"));
  ASSERT_TRUE(proxy->send(ping("2") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong("2"));
  EXPECT_EQ(standin.requests().size(), 1u);  // the bad line and the blank ones were not sent
}

TEST_F(McpProxyScript, APingIsNotHeldBehindALongToolCallAndEndOfInputWaitsForAnswers) {
  McpStandIn standin;
  write_port(standin.port());
  auto proxy = start_proxy();
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"projects.list"}})";
  const std::string called =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"status\": \"ok\"}"}]}})";

  standin.hold_tool_calls();
  ASSERT_TRUE(proxy->send(call + "\n"));
  ASSERT_TRUE(standin.wait_for_requests(1));
  ASSERT_TRUE(proxy->send(ping("2") + "\n"));
  EXPECT_EQ(proxy->read_line(10s), pong("2"));
  standin.release();
  EXPECT_EQ(proxy->read_line(10s), called);

  // The input ends while a call is in flight: its answer is still written before the proxy exits.
  standin.hold_tool_calls();
  ASSERT_TRUE(proxy->send(call + "\n"));
  ASSERT_TRUE(standin.wait_for_requests(3));
  proxy->close_input();
  EXPECT_EQ(proxy->read_line(300ms), std::nullopt);
  EXPECT_TRUE(proxy->running());
  standin.release();
  EXPECT_EQ(proxy->read_line(10s), called);
  EXPECT_EQ(proxy->wait(10s), 0);
}

// The official MCP client (tests/mcp, installed by scripts/install-deps.sh --test) starts the proxy
// over standard input and output, as Claude Code or Cursor do.
TEST_F(McpProxyScript, TheOfficialClientInitializesAndListsToolsThroughIt) {
  const char* source_env = std::getenv("TESSARYN_SOURCE_DIR");
  fs::path source_dir =
      source_env && *source_env ? fs::path(source_env) : version::repository_root(Paths::resolve().backend_root);
  fs::path client_dir = source_dir / "tests" / "mcp";
  ASSERT_TRUE(fs::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP client is not installed in " << client_dir << ": run scripts/install-deps.sh --test";
  std::optional<fs::path> node;
  if (fs::exists(source_dir / ".deps" / "node" / "bin" / "node")) node = source_dir / ".deps" / "node" / "bin" / "node";
  else node = testing_support::find_program("node");
  ASSERT_TRUE(node) << "node is not installed";

  McpStandIn standin("tessaryn-stand-in");
  write_port(standin.port());
  Process client({node->string(), (client_dir / "proxy_client.mjs").string(), "/usr/bin/python3", script.string()},
                 {{"TESSARYN_APP_SUPPORT_DIR", app_support.string()}}, tmp.path(), tmp / "client.log");
  ASSERT_EQ(client.wait(60s), 0) << client.output();
  std::string out = client.output();
  auto mark = out.find("RESULT ");
  ASSERT_NE(mark, std::string::npos) << out;
  auto result = nlohmann::json::parse(out.substr(mark + 7, out.find('\n', mark) - mark - 7));
  EXPECT_EQ(result["server"]["name"], "tessaryn-stand-in");
  EXPECT_EQ(result["tools"], nlohmann::json::array({"projects.list"}));

  // Each message travels on its own thread: the notification and the listing may arrive in either order.
  std::vector<std::string> methods;
  for (const auto& r : standin.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mcp");
    methods.push_back(nlohmann::json::parse(r.body).value("method", ""));
  }
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "initialize");
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

}  // namespace
}  // namespace zom::mcp_proxy
