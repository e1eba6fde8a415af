// The MCP endpoint of the built backend from outside, in local mode: the official MCP client over HTTP
// and through the installed stdio proxy, and curl for the protocol's raw cases.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "features/mcp/endpoint.h"
#include "features/mcp/mcp_client_testing.h"
#include "features/mcp/tool.h"
#include "services/agent_tools/registry.h"
#include "support/testing.h"

namespace zom::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CurlAnswer;

// Checks the tool endpoint as a client sees it, from HTTP status codes down to the text of single
// answers. Three layers of helpers send the raw requests: post() returns the curl answer, rpc()
// parses its body, and tool_answer() unwraps the JSON text inside a tools/call result. The client
// runs cover the same endpoint over HTTP and through the proxy script. Tests that need projects
// write the registry file while the backend is running, then call the tools that read it.
class McpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sdk_available()) GTEST_SKIP() << "the MCP client is not installed in tests/mcp";
    testing_support::BackendOptions o;
    o.env = {{"TESSARYN_MODE", std::nullopt}, {"APP_PUBLIC_URL", std::nullopt}};
    // googletest builds a new fixture for each test, so every test that runs starts its own
    // backend.
    backend_ = std::make_unique<testing_support::Backend>(o);
  }

  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(backend_->port()) + path;
  }

  // One POST of `body` to /mcp with curl; more header lines in `headers`.
  CurlAnswer post(const std::string& body, std::vector<std::string> headers = {},
                  const std::string& path = "/mcp") const {
    std::vector<std::string> args = {"-X", "POST", url(path), "--data-binary", body};
    bool typed = false;
    // The JSON content type is added only when the caller gave none, which lets a case send
    // text/plain. The match is case-sensitive, so the header has to be spelled "Content-Type:".
    for (const auto& h : headers) typed = typed || h.rfind("Content-Type:", 0) == 0;
    if (!typed) headers.push_back("Content-Type: application/json");
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    return testing_support::curl(args);
  }

  // Does not look at the HTTP status, only that the body is JSON. A notification is answered with
  // an empty body and would fail here, so it goes through post().
  json rpc(const std::string& body, std::vector<std::string> headers = {}, const std::string& path = "/mcp") const {
    CurlAnswer a = post(body, std::move(headers), path);
    json parsed = json::parse(a.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << body << " -> " << a.status << " " << a.body;
    return parsed;
  }

  // The JSON answer text of a tools/call made with curl.
  json tool_answer(const std::string& name, const json& arguments = json::object()) const {
    // For calls the endpoint carries out, including those whose text says "status": "error". A
    // call expected to give isError true, such as one with a bad argument, goes through rpc()
    // instead.
    json body = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", arguments}}}};
    json r = rpc(body.dump());
    EXPECT_EQ(r["result"]["isError"], false) << r.dump();
    return json::parse(r["result"]["content"][0]["text"].get<std::string>());
  }

  fs::path registry() const { return backend_->dir() / "deploy_data" / "mcp_projects.json"; }

  // The version a backend beside this test names, as its context finds it.
  static std::string running_version() {
    // Resolves the same folders and config file in the test process, so the expected version is
    // computed and no release number has to be kept up to date here.
    const Paths folders = Paths::resolve();
    return version::ProductVersion("", "", folders.backend_root, folders.config_file).version();
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::Backend> backend_;
};

TEST_F(McpEndpointTest, TheOfficialClientOverHttpListsTheToolsAndCallsThem) {
  // The answers are read by position below: calls[0] is the project list, calls[1] the
  // capabilities, calls[2] the logs and calls[3] the search.
  json out = testing::run_sdk_http(url(), tmp_.path(),
                                   {{{"name", "projects.list"}},
                                    {{"name", "tessaryn.getCapabilities"}},
                                    {{"name", "deploy.logs"}, {"arguments", {{"deploy_id", "x"}}}},
                                    {{"name", "knowledge.search"}, {"arguments", {{"query", "q"}}}}});
  ASSERT_FALSE(out.contains("connectError")) << out.dump();
  EXPECT_EQ(out["server"]["name"], "Tessaryn");
  EXPECT_EQ(out["server"]["version"], running_version());
  EXPECT_EQ(out["instructions"], kInstructions);
  // No session ids were seen by the client: the endpoint works without sessions.
  EXPECT_EQ(out["sessionIds"], json::array());

  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  // Compares the order as well as the names, so a tool that is added, removed or moved must be
  // changed in kToolOrder too.
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kToolOrder), std::end(kToolOrder)));
  for (const auto& t : out["tools"]) {
    std::string name = t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object") << name;
    if (name == "deploy.start") {
      // The whole array is compared: project_id is the one required argument, and the others fall
      // back to defaults such as "patch".
      EXPECT_EQ(t["inputSchema"]["required"], json::array({"project_id"}));
      EXPECT_EQ(t["inputSchema"]["properties"]["version_bump"]["default"], "patch");
      EXPECT_EQ(t["inputSchema"]["properties"]["migrations"]["default"], false);
      EXPECT_EQ(t["inputSchema"]["properties"]["role_id"]["default"], nullptr);
      EXPECT_EQ(t["annotations"], json({{"readOnlyHint", false}, {"destructiveHint", false}}));
    }
    if (name == "projects.list" || name == "deploy.status") {
      EXPECT_EQ(t["annotations"]["readOnlyHint"], true) << name;
    }
    if (name == "drift.zom.sync" || name == "rollback.perform" || name == "server.exec" || name == "server.fileWrite") {
      EXPECT_EQ(t["annotations"]["destructiveHint"], true) << name;
    }
  }

  json calls = out["calls"];
  // Parsing undoes indentation and escapes, so this comparison covers the content alone; the raw
  // text is checked separately below.
  json listed = json::parse(calls[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(listed, json({{"status", "ok"},
                          {"message", "No projects yet. Add projects in Tessaryn\u2014they sync automatically."},
                          {"projects", json::array()}}));
  // The answer text is indented by 2, non-ASCII written as \u escapes.
  std::string text = calls[0]["result"]["content"][0]["text"];
  EXPECT_NE(text.find("Tessaryn\\u2014they"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"message\""), std::string::npos) << text;

  json caps = json::parse(calls[1]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(caps["version"], running_version());
  std::vector<std::string> registry_names = agent_tools::get_mcp_tool_names();
  EXPECT_EQ(registry_names.size(), 40u);
  // The 5 extra names are the underscore aliases checked below, so the list holds 45 entries. A
  // new registry tool changes the 40 above, a new alias changes the 5.
  EXPECT_EQ(caps["tools"].size(), registry_names.size() + 5);
  std::set<std::string> tools(caps["tools"].begin(), caps["tools"].end());
  for (const char* alias : {"projects_get", "deploy_start", "deploy_status", "deploy_logs", "deploy_validate"})
    EXPECT_TRUE(tools.count(alias)) << alias;
  EXPECT_EQ(caps["tool_aliases"]["deploy.start"], json::array({"deploy_start"}));
  // Capabilities is narrower than what can be called: tessaryn.injectAgentConfigs is missing from
  // it, yet a later test calls that tool with success.
  for (const char* absent : {"server.exec", "server.fileRead", "server.fileWrite", "server.listConnections",
                             "tessaryn.listAgentRoles", "tessaryn.getAgentRole", "tessaryn.injectAgentConfigs"})
    EXPECT_FALSE(tools.count(absent)) << absent;
  EXPECT_EQ(caps["agent_roles"].size(), 7u);

  // An unknown deploy id is an ordinary tool answer with status "error", not a failure of the
  // call.
  EXPECT_EQ(json::parse(calls[2]["result"]["content"][0]["text"].get<std::string>()),
            json({{"status", "error"}, {"message", "No deployment found for id 'x'."}}));
  // Every family is in the table: a content tool answers from its own code, not a stand-in.
  std::string searched = calls[3]["result"]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(searched.find("which this build does not include yet."), std::string::npos) << searched;
  EXPECT_TRUE(json::parse(searched).contains("status")) << searched;
}

// The schema check an agent client makes before it offers a tool (tests/mcp/check_schemas.mjs:
// JSON Schema draft 2020-12 and VS Code's rules), first on the faults it must find, then on every
// tool the endpoint lists.
TEST_F(McpEndpointTest, EveryToolsInputSchemaIsOneAgentClientsAccept) {
  // Runs the checker script and returns its RESULT object, cut out of the output as finish() does.
  // The script must exit with 0 even when it finds faults, since those are reported in "problems".
  auto check = [&](const std::vector<std::string>& args) {
    static int n = 0;
    std::vector<std::string> argv = {testing::node_program()->string(),
                                     (testing::client_dir() / "check_schemas.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::Process p(argv, {}, tmp_.path(), tmp_ / ("check-" + std::to_string(++n) + ".log"));
    int code = p.wait(std::chrono::minutes(5));
    std::string out = p.output();
    auto mark = out.find("RESULT ");
    EXPECT_TRUE(code == 0 && mark != std::string::npos) << out;
    // Without a RESULT line there is nothing to parse; the expectation above has already failed,
    // and an empty object lets the lambda return.
    if (mark == std::string::npos) return json::object();
    return json::parse(out.substr(mark + 7, out.find('\n', mark) - mark - 7));
  };

  // One property schema and a piece of the complaint it must cause. The label in `what` also
  // becomes the tool's name, by which the complaints are sorted out afterwards, so labels have to
  // be distinct.
  struct Case {
    const char* what;
    json property;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"nullable array without items",
       {{"anyOf", {{{"type", "array"}}, {{"type", "null"}}}}},
       "array type must have items"},
      {"array without items", {{"type", "array"}}, "array type must have items"},
      {"no type", {{"default", 20}}, "property must have a type"},
      {"object without properties", {{"type", "object"}}, "object type must have properties"},
      {"unknown type", {{"type", "strin"}}, "not valid JSON Schema 2020-12"},
      {"unknown keyword", {{"type", "string"}, {"maxlen", 3}}, "not valid JSON Schema 2020-12"},
      {"nullable array with items",
       {{"anyOf", {{{"type", "array"}, {"items", {{"type", "string"}}}}, {{"type", "null"}}}}, {"default", nullptr}},
       ""},
      {"type list", {{"type", {"integer", "null"}}}, ""},
  };
  // Each property is wrapped as "p" in an otherwise valid object schema, so a complaint can only
  // come from the property under test.
  json fixtures = json::array();
  for (const Case& c : cases)
    fixtures.push_back({{"name", c.what}, {"inputSchema", {{"type", "object"}, {"properties", {{"p", c.property}}}}}});
  testing_support::write_file(tmp_ / "fixtures.json", fixtures.dump());
  json found = check({"file", (tmp_ / "fixtures.json").string()});
  for (const Case& c : cases) {
    // Gathers the complaints that begin with this case's label followed by ":" or ".". Anchoring
    // at the start matters: "array without items" also occurs inside "nullable array without
    // items", but not at its beginning.
    std::string mine;
    for (const auto& p : found["problems"])
      if (p.get<std::string>().rfind(std::string(c.what) + ":", 0) == 0 ||
          p.get<std::string>().rfind(std::string(c.what) + ".", 0) == 0)
        mine += p.get<std::string>() + "\n";
    // The accepted cases guard against a checker that rejects too much: a nullable array with
    // items and a type list must draw no complaint.
    if (c.problem.empty()) {
      EXPECT_EQ(mine, "") << c.what;
    } else {
      EXPECT_NE(mine.find(c.problem), std::string::npos) << c.what << ": " << found.dump();
    }
  }

  json listed = check({"http", url()});
  // The count comes first, because an empty tool list would also have no problems.
  EXPECT_EQ(listed["tools"], std::size(kToolOrder));
  EXPECT_EQ(listed["problems"], json::array()) << listed.dump(2);
}

TEST_F(McpEndpointTest, RawRequestsGetTheProtocolsAnswers) {
  // The endpoint takes POST only, and a 405 has to name the allowed method. Headers are lowercased
  // first, as their names are case-insensitive.
  for (const char* method : {"GET", "DELETE"}) {
    CurlAnswer a = testing_support::curl({"-X", method, url()});
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_NE(str::lower(a.headers).find("allow: post"), std::string::npos) << a.headers;
  }
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"%s",)"
                           R"("capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})";
  // Fills the %s of the template with the protocol version to ask for.
  auto initialize = [&](const std::string& v) { return str::replace_all(init, "%s", v); };

  // A request with the HTTP status it must get and, where the body is a JSON-RPC error, its code.
  // Faults in the request itself give a 4xx status; a well-formed request for an unknown method or
  // tool gets 200 with the error in the body.
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::optional<int> code;
    std::string path = "/mcp";
  } cases[] = {
      {"plain text", "{}", {"Content-Type: text/plain"}, 415, std::nullopt},
      {"event stream only", initialize("2025-03-26"), {"Accept: text/event-stream"}, 406, std::nullopt},
      {"unparsable", "{", {}, 400, -32700},
      {"batch", "[" + initialize("2025-03-26") + "]", {}, 400, -32600},
      {"not JSON-RPC 2.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, 400, -32600},
      {"unknown protocol header",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {"MCP-Protocol-Version: 1999-01-01"},
       400,
       -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", {}, 200, -32601},
      {"unknown tool", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", {}, 200, -32602},
      {"foreign origin",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {"Origin: https://evil.example"},
       403,
       std::nullopt},
  };
  for (const auto& c : cases) {
    CurlAnswer a = post(c.body, c.headers, c.path);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // Cases without a code, such as the 415 and the 403, are judged by status alone, so their body
    // need not be JSON.
    if (c.code) {
      json r = json::parse(a.body, nullptr, false);
      EXPECT_EQ(r["error"]["code"], *c.code) << c.what << ": " << a.body;
    }
  }
  // The id of the request comes back even with an error, so a client can match the two.
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})")["id"], 7);

  // A message without an id is a notification: it is accepted with 202 and gets no body.
  CurlAnswer note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // The id keeps its type: the string "p" returns as a string, where the request above got the
  // number 7.
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            json({{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));

  // An unknown version is not refused; the server offers 2025-11-25 instead. The versions asked
  // for below, 2025-03-26 and 2025-06-18, are answered with themselves.
  EXPECT_EQ(rpc(initialize("1999-01-01"))["result"]["protocolVersion"], "2025-11-25");
  json init_answer = rpc(initialize("2025-03-26"));
  EXPECT_EQ(init_answer["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init_answer["result"]["capabilities"], json({{"tools", {{"listChanged", false}}}}));
  // Covers two things at once: a session id sent by the client is ignored and none is returned,
  // and the path with a trailing slash works like the one without.
  CurlAnswer with_session = post(initialize("2025-06-18"), {"Mcp-Session-Id: abc"}, "/mcp/");
  EXPECT_EQ(with_session.status, 200) << with_session.body;
  EXPECT_EQ(str::lower(with_session.headers).find("mcp-session-id"), std::string::npos) << with_session.headers;
  EXPECT_EQ(json::parse(with_session.body)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {}, "/mcp/")["result"]["tools"].size(),
            std::size(kToolOrder));

  // A missing or mistyped argument is the tool's error, naming it.
  for (const auto& [args, word] : std::vector<std::pair<json, std::string>>{{json::object(), "deploy_id"},
                                                                            {json{{"deploy_id", 5}}, "deploy_id"}}) {
    // Once with no arguments and once with the number 5 for a string. Both come back as a result
    // with isError true, not as a JSON-RPC error, so the agent can read which argument was wrong.
    json body = {{"jsonrpc", "2.0"},
                 {"id", 4},
                 {"method", "tools/call"},
                 {"params", {{"name", "deploy.status"}, {"arguments", args}}}};
    json r = rpc(body.dump());
    EXPECT_EQ(r["result"]["isError"], true) << r.dump();
    EXPECT_NE(r["result"]["content"][0]["text"].get<std::string>().find(word), std::string::npos) << r.dump();
  }
  // The same holds for an optional argument: "ten" is rejected and not replaced by the default
  // limit.
  json wrong_limit = rpc(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"deploy.history","arguments":{"limit":"ten"}}})");
  EXPECT_EQ(wrong_limit["result"]["isError"], true);

  // A project named "Café" comes back with its é escaped; projects.get leaves out key and secret fields.
  testing_support::write_file(registry(), json::array({{{"id", "p1"},
                                                        {"name", "Café"},
                                                        {"slug", "cafe"},
                                                        {"domain", "cafe.example"},
                                                        {"apiKey", "plain-api-key"},
                                                        {"clientSecret", "plain-client-secret"},
                                                        {"deployConfig", {{"secretKey", "kept-nested"}}}}})
                                              .dump());
  // Uses post() because parsing would decode the escape that is being checked.
  CurlAnswer listed =
      post(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"projects.list","arguments":{}}})");
  EXPECT_NE(listed.body.find("Caf\\\\u00e9"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("Café"), std::string::npos) << listed.body;
  // The slug is stored as "cafe", so finding it by "CAFE" shows that the lookup ignores case.
  json project = tool_answer("projects.get", {{"project_id", "CAFE"}});
  EXPECT_EQ(project["status"], "ok");
  EXPECT_FALSE(project["project"].contains("apiKey"));
  EXPECT_FALSE(project["project"].contains("clientSecret"));
  // Only the project's own top-level fields are left out; what is nested in deployConfig comes
  // back as stored.
  EXPECT_EQ(project["project"]["deployConfig"]["secretKey"], "kept-nested");
  EXPECT_EQ(tool_answer("projects.get", {{"project_id", "ghost"}}),
            json({{"status", "error"}, {"error", "Project not found: ghost."}}));
  // This tool reads connections, not projects, so the missing id is reported against the saved
  // servers.
  EXPECT_EQ(tool_answer("server.reconcile", {{"connection_id", "conn_x"}}),
            json({{"status", "error"},
                  {"error", "Connection not found: conn_x. Check deploy-connections / Servers in Tessaryn."}}));
  EXPECT_EQ(tool_answer("deploy.history"), json({{"status", "ok"}, {"total", 0}, {"history", json::array()}}));
  // A project that was never deployed is no error: the status is ok and the list is empty.
  EXPECT_EQ(tool_answer("rollback.plan", {{"project_id", "p1"}}),
            json({{"status", "ok"},
                  {"message", "No successful previous deployments found to roll back to."},
                  {"rollback_points", json::array()}}));
  // The audit line names the tool and its outcome; no secret of the registry reaches the log.
  EXPECT_NE(backend_->log().find("MCP tool call tool=projects.get caller=local outcome=ok"), std::string::npos);
  // Checked after projects.get has returned this entry, so the backend had read the value by then.
  EXPECT_EQ(backend_->log().find("plain-client-secret"), std::string::npos);
}

TEST_F(McpEndpointTest, TheStdioProxyReachesTheBackendAndSaysWhenItStopped) {
  fs::path app_support = backend_->dir() / "app_support";
  fs::path script = app_support / "mcp_proxy.py";
  // The script appears some time after the backend starts; up to 100 waits of 100 ms give it 10
  // seconds.
  for (int i = 0; i < 100 && !fs::exists(script); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(script)) << backend_->log();
  testing_support::write_file(app_support / ".backend-port", std::to_string(backend_->port()));
  // Two marker files keep test and client in step: the client writes "ready" after its first call,
  // and the test writes "go" once the backend is gone.
  fs::path ready = tmp_ / "ready", go = tmp_ / "go";
  // One client session spans the stop: call, signal, wait, call. Separate runs would not show what
  // an already connected proxy does.
  testing::SdkRun run = testing::start_sdk_stdio(script, tmp_.path(),
                                                 {{{"name", "tessaryn.getCapabilities"}},
                                                  {{"signal", ready.string()}},
                                                  {{"waitFor", go.string()}},
                                                  {{"name", "projects.list"}}});
  // Waits up to 60 seconds, but gives up at once if the client has exited, since the file could
  // then no longer appear.
  for (int i = 0; i < 600 && !fs::exists(ready) && run.process->running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(ready)) << run.process->output();
  // The backend must be down before "go" is written, or the second call could still reach it.
  backend_.reset();
  testing_support::write_file(go, "go");
  json out = testing::finish(run);
  ASSERT_FALSE(out.contains("connectError")) << out.dump();
  EXPECT_EQ(out["tools"].size(), std::size(kToolOrder));
  json caps = json::parse(out["calls"][0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(caps["status"], "ok");
  // The steps that wait are no calls: the second call is the one made after the stop.
  ASSERT_EQ(out["calls"].size(), 2u) << out.dump();
  // The failure sits beside the call as "error", not inside a result. If the field is missing,
  // value() gives an empty string and the search fails as it should.
  EXPECT_NE(out["calls"][1]
                .value("error", "")
                .find("Tessaryn backend is not running. Open the Tessaryn app, then try again."),
            std::string::npos)
      << out["calls"][1].dump();
}

TEST_F(McpEndpointTest, DriftIsInSyncOnlyWithoutChangesAndTheSyncWantsTheProjectId) {
  fs::path folder = backend_->project("fresh");
  // The project is created through the backend's own route, so its core files are the ones the
  // drift check expects. Only the HTTP status is kept.
  json made = testing_support::curl({"-X", "POST", url("/api/deploy/scaffold-zom"), "-H",
                                     "Content-Type: application/json", "--data-binary",
                                     json{{"project_folder", folder.string()}, {"project_name", "Fresh"}}.dump()})
                  .status;
  ASSERT_EQ(made, 200);
  // Written after the scaffold succeeded, so f1 points at a complete folder. The second project
  // has none, for the cases that must refuse or skip it.
  testing_support::write_file(registry(),
                              json::array({{{"id", "f1"}, {"name", "Fresh"}, {"projectFolder", folder.string()}},
                                           {{"id", "nofolder"}, {"name", "No Folder"}}})
                                  .dump());
  // The starting point: an untouched scaffold reports no drift, so the change made below is the
  // sole cause of the later difference.
  json fresh = tool_answer("drift.zom.check", {{"project_id", "f1"}});
  EXPECT_EQ(fresh, json({{"status", "ok"},
                         {"project_id", "f1"},
                         {"in_sync", true},
                         {"changed_file_count", 0},
                         {"changed_files", json::array()},
                         {"message", "ZOM Core is up to date."}}));

  // One core file changed: the preview names it, and only the project id confirms the sync.
  fs::path core = folder / "server" / "zom" / "core";
  fs::path changed;
  // Takes whichever regular file the iterator gives first. That order is unspecified, so the
  // expected name is worked out from the path found and not written into the test.
  for (const auto& e : fs::recursive_directory_iterator(core))
    if (e.is_regular_file()) {
      changed = e.path();
      break;
    }
  // Stops here if the core folder holds no file, as the next lines would otherwise read and write
  // an empty path.
  ASSERT_FALSE(changed.empty());
  testing_support::write_file(changed, testing_support::read_file(changed) + "\n# local change\n");
  json drift = tool_answer("drift.zom.check", {{"project_id", "f1"}});
  EXPECT_EQ(drift["in_sync"], false) << drift.dump(2);
  // Paths are reported relative to the zom folder: a file a/b.py under core would be listed as
  // core/a/b.py. Exactly one entry is expected.
  EXPECT_EQ(drift["changed_files"], json::array({"core/" + fs::relative(changed, core).string()}));
  EXPECT_EQ(drift["message"], "1 file(s) differ from Zavaza Vove.");
  // "fresh" resembles the project's name, but only the id f1 is accepted. The refusal comes before
  // any file is touched.
  EXPECT_EQ(tool_answer("drift.zom.sync", {{"project_id", "f1"}, {"confirm_token", "fresh"}}),
            json({{"status", "error"},
                  {"error",
                   "confirm_token mismatch. Pass project_id as confirm_token to confirm this destructive action."}}));
  EXPECT_EQ(tool_answer("drift.zom.check", {{"project_id", "nofolder"}}),
            json({{"status", "error"}, {"error", "Project has no folder configured."}}));
  json synced = tool_answer("drift.zom.sync", {{"project_id", "f1"}, {"confirm_token", "f1"}});
  EXPECT_EQ(synced["status"], "ok") << synced.dump(2);
  EXPECT_EQ(synced["exit_code"], 0);
  // Checks the files again rather than relying on the exit code: the sync must have removed the
  // local change.
  EXPECT_EQ(tool_answer("drift.zom.check", {{"project_id", "f1"}})["in_sync"], true);

  // The agent files of the project, with the backend's own MCP address.
  json injected = tool_answer("tessaryn.injectAgentConfigs", {{"project_id", "f1"}});
  EXPECT_EQ(injected["status"], "ok") << injected.dump(2);
  EXPECT_EQ(injected["project"], "Fresh");
  EXPECT_FALSE(injected["written"].empty()) << injected.dump(2);
  // Without a project id the tool goes through the whole registry.
  json all = tool_answer("tessaryn.injectAgentConfigs");
  EXPECT_EQ(all["mcp_url"], url());
  // The project without a folder counts as processed too, although its entry below says "skipped".
  EXPECT_EQ(all["projects_processed"], 2);
  // Adds up the files listed per project, to be compared with the totals the tool reports. A
  // missing list counts as empty.
  size_t written = 0, skipped = 0;
  for (const auto& [name, entry] : all["details"].items()) {
    written += entry.value("written", json::array()).size();
    skipped += entry.value("skipped", json::array()).size();
  }
  EXPECT_EQ(all["details"]["No Folder"]["status"], "skipped") << all.dump(2);
  EXPECT_EQ(all["platform_configs_written"], written);
  EXPECT_EQ(all["platform_configs_skipped_already_current"], skipped);
  // The first call wrote the files for Fresh and nothing has changed since, so this second call
  // has at least one to leave alone.
  EXPECT_GE(skipped, 1u) << "the files written a moment ago are current";
}

}  // namespace
}  // namespace zom::mcp
