// The router order and the start/stop order of the modules, read back from the assembled backend.
#include "app/modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backend.h"
#include "app/lifespan.h"
#include "base/environment_testing.h"
#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;

// The first path of each mount, in the order the routes were added.
std::vector<std::string> mount_order(const http::Router& router, const std::vector<std::string>& mounts) {
  std::vector<std::string> seen;
  for (const auto& r : router.routes()) {
    for (const auto& m : mounts) {
      bool under = r->path == m || r->path.rfind(m + "/", 0) == 0;
      if (under && (seen.empty() || seen.back() != m)) {
        if (std::find(seen.begin(), seen.end(), m) == seen.end()) seen.push_back(m);
      }
    }
  }
  return seen;
}

TEST(ModuleOrder, CompiledInModulesFollowTheRouterTable) {
  std::vector<std::string> prefixes;
  for (const auto& m : modules::builtin_modules()) prefixes.push_back(m.prefix);
  // Core routers (/api/app, /auth, /agents, [/admin..., /files], /api/vector, /api/events, /api/agent-keys),
  // then the feature routers by their place in the router order (workspace and its assistant at the
  // same prefix, the advisor, the five deploy modules and the notifications, remote installs, the agent
  // tools and roles, Git, Firebase, the project registry, script plugins, the notes, the Knowledge Base
  // and its capture routes, the commands, the Library, the VEK node, PDF tools, activity, project documents, the
  // infrastructure export, team pairing, the system update), then the system routes, then the release notes that come
  // after the API documents.
  const std::vector<std::string> expected = {"/api/app",
                                             "/auth",
                                             "/agents",
                                             "/admin",
                                             "/admin/projects",
                                             "/admin/workspaces",
                                             "/files",
                                             "/api/vector",
                                             "/api/events",
                                             "/api/agent-keys",
                                             "/workspace",
                                             "/workspace",
                                             "/api/advisor",
                                             "/api/deploy",
                                             "/api/deploy",
                                             "/api/deploy",
                                             "/api/deploy",
                                             "/api/deploy",
                                             "/api/deploy/notifications",
                                             "/api/remote-install",
                                             "/api/server-reconcile",
                                             "/api/agent-tools",
                                             "/api/agent-roles",
                                             "/api/git",
                                             "/api/firebase",
                                             "/api/mcp",
                                             "/api/plugins",
                                             "/api/notes",
                                             "/api/knowledge",
                                             "/api/knowledge",
                                             "/api/chunks",
                                             "/api/commands",
                                             "/api/library",
                                             "/api/vek",
                                             "/api/pdf-tools",
                                             "/api/activity",
                                             "/api/docs",
                                             "/api/iac",
                                             "/api/team",
                                             "/api/system/update",
                                             "/mcp",
                                             "",
                                             "/api/vek-data",
                                             "/api/projects"};
  EXPECT_EQ(prefixes, expected);
}

// Modules sharing a prefix interleave their route groups by place; the routes keep that order, which is the
// deploy route table's.
TEST(ModuleOrder, RouteGroupsOfModulesSharingAPrefixInterleaveByPlace) {
  auto group = [](int order, std::string path) {
    return RouteGroup{
        order, [path](http::Router& r, Services&) { r.get(path, [](http::Request&) { return http::Response{}; }); }};
  };
  FeatureModule a{.name = "a",
                  .prefix = "/p",
                  .order = 2,
                  .add_routes = group(2, "/a1").add_routes,
                  .more_routes = {group(5, "/a2"), group(3, "/a3")}};
  FeatureModule b{.name = "b",
                  .prefix = "/p",
                  .order = 1,
                  .add_routes = group(1, "/b1").add_routes,
                  .more_routes = {group(3, "/b2"), group(9, "/b3")}};
  Services services{nlohmann::ordered_json::object()};
  http::App app;
  mount_routes(app, services, {&a, &b});
  std::vector<std::string> paths;
  for (const auto& r : app.router().routes()) paths.push_back(r->path);
  // Place 3 holds a group of each module: the list order (a before b) decides.
  EXPECT_EQ(paths, (std::vector<std::string>{"/p/b1", "/p/a1", "/p/a3", "/p/b2", "/p/a2", "/p/b3"}));
}

// A module that records when its hooks run.
FeatureModule recording(std::string name, std::string prefix, int order, std::vector<std::string>& trace) {
  FeatureModule m;
  m.name = name;
  m.prefix = prefix;
  m.order = order;
  m.add_routes = [&trace, name](http::Router& r, Services&) {
    trace.push_back("routes:" + name);
    r.get("/ping", [name](http::Request&) { return http::Response::json_body(json{{"from", name}}); });
  };
  m.on_start = [&trace, name](Services& s) {
    trace.push_back("start:" + name + (s.database.get() ? "" : " (no database)"));
  };
  m.on_stop = [&trace, name] { trace.push_back("stop:" + name); };
  return m;
}

class AssemblyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> assemble(std::vector<FeatureModule> list) {
    auto b = std::make_unique<Backend>();
    json config = {{"database", {{"type", "sqlite"}, {"uri", "sqlite:///" + (ws / "main.db").string()}}}};
    b->services = std::make_unique<Services>(config, Host{.paths = Paths::under(ws.root())},
                                             env_testing::settings_under(ws.root()));
    b->modules = modules::discover(std::move(list), (ws / "root").string());
    add_module_routes(*b);
    return b;
  }
  testing_support::Workspace ws;  // start-up installs the MCP proxy script in its app-support folder
};

TEST_F(AssemblyTest, RoutesHooksAndFrameFollowTheOrderOfEachModule) {
  std::vector<std::string> trace;
  // Listed out of order on purpose: each module's own place decides.
  auto b = assemble({recording("late", "/api/projects", router_order::release_notes, trace),
                     recording("deploy", "/api/deploy", router_order::deploy, trace),
                     recording("app", "/api/app", router_order::app_mode, trace),
                     recording("system", "", router_order::system, trace),
                     recording("test_skipped", "/skipped", router_order::notes, trace)});
  EXPECT_EQ(trace, (std::vector<std::string>{"routes:app", "routes:deploy", "routes:system", "routes:late"}));
  // The frame's own routes sit between the modules: /mcp (no MCP module), then the system routes,
  // then the API documents, then what only discovery registers.
  EXPECT_EQ(
      mount_order(b->app.router(), {"/api/app", "/api/deploy", "/mcp", "/ping", "/openapi.json", "/api/projects"}),
      (std::vector<std::string>{"/api/app", "/api/deploy", "/mcp", "/ping", "/openapi.json", "/api/projects"}));
  http::Request req;
  req.method = "POST";
  req.path = "/mcp";
  EXPECT_EQ(b->app.handle(req).status, 503);

  trace.clear();
  lifespan::startup(*b->services, b->modules);
  EXPECT_EQ(trace, (std::vector<std::string>{"start:app", "start:deploy", "start:system", "start:late"}));
  trace.clear();
  lifespan::shutdown(*b->services, b->modules);
  EXPECT_EQ(trace, (std::vector<std::string>{"stop:app", "stop:deploy", "stop:system", "stop:late"}));
}

TEST_F(AssemblyTest, AnMcpModuleReplacesTheUnavailableAnswer) {
  std::vector<std::string> trace;
  FeatureModule mcp;
  mcp.name = "mcp";
  mcp.prefix = "/mcp";
  mcp.order = router_order::mcp;
  mcp.add_routes = [](http::Router& r, Services&) {
    r.post("/", [](http::Request&) { return http::Response::json_body(json{{"served", true}}); });
  };
  auto b = assemble({recording("app", "/api/app", router_order::app_mode, trace), mcp});
  http::Request req;
  req.method = "POST";
  req.path = "/mcp";
  auto res = b->app.handle(req);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["served"], true);

  // An MCP module whose tools cannot be built is skipped: /mcp answers 503 with the reason.
  mcp.add_routes = [](http::Router&, Services&) { throw std::logic_error("MCP tool 'x' is defined twice"); };
  auto broken = assemble({mcp});
  for (const char* path : {"/mcp", "/mcp/"}) {
    req.path = path;
    res = broken->app.handle(req);
    EXPECT_EQ(res.status, 503) << path;
    json body = json::parse(res.body);
    EXPECT_EQ(body["error"], "MCP server unavailable");
    EXPECT_NE(body["detail"].get<std::string>().find("MCP tool 'x' is defined twice"), std::string::npos) << body;
  }
}

TEST_F(AssemblyTest, AFailingFeatureIsSkippedAndAFailingCoreModuleStopsStartUp) {
  std::vector<std::string> trace;
  FeatureModule broken = recording("broken", "/api/notes", router_order::notes, trace);
  broken.add_routes = [](http::Router&, Services&) { throw std::runtime_error("cannot build"); };
  broken.on_start = [](Services&) { throw std::runtime_error("cannot start"); };
  auto b = assemble({broken, recording("system", "", router_order::system, trace)});
  http::Request req;
  req.method = "GET";
  req.path = "/ping";
  EXPECT_EQ(b->app.handle(req).status, 200);
  lifespan::startup(*b->services, b->modules);  // the failing start hook is logged, the others run
  EXPECT_EQ(trace.back(), "start:system");
  lifespan::shutdown(*b->services, b->modules);

  FeatureModule core = broken;
  core.order = router_order::accounts;
  EXPECT_THROW(assemble({core}), StartupError);
}

}  // namespace
}  // namespace zom
