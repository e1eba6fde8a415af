// The contract of a feature module: a folder under features/ with its routes and optional start/stop hooks.
// CMake makes each folder a target by itself (zom_feature_<name>, linking services only, so a feature
// never includes another); the smallest real one is features/release_notes/ (routes.cc, routes_test.cc),
// whose operations live in services/release_notes/. A module file:
//
//   namespace zom::example {
//   namespace {
//   http::Response list_items(Services& s, http::Request& req) {
//     return http::Response::json_body(list_example_items(s.auth.tenant(req)));  // throws StatusError to refuse
//   }
//   void add_routes(http::Router& r, Services& s) {
//     r.get("/items", with(s, list_items)).describe("Example items").tag("example")
//         .guarded(http::Scope::SelfHostMember);
//   }
//   }  // namespace
//   FeatureModule module() {
//     return {.name = "example", .prefix = "/api/example", .order = router_order::notes, .add_routes = add_routes};
//   }
//   }  // namespace zom::example
//
// Then: choose its place in router_order below (the first matching route wins, so the place is
// behaviour; a new place goes there with its comment), add ZOM_FEATURE(example) to app/modules.inc,
// and put its tests beside it (routes_test.cc joins zom_tests by itself). A library beyond services goes
// in the folder's feature.cmake (${FEATURE_TARGET}). A route with secrets in its body says .sensitive();
// a credential in the path, .secret_param(name).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/error_bodies.h"
#include "http/router.h"
#include "services/services.h"

namespace zom::http {
class App;
}

namespace zom {

// Places in the router order: a request is answered by the first route that matches, so the order
// in which modules add their routes is part of the behaviour. Start hooks run in this order too,
// stop hooks as well. Modules of the same place keep the order of the module list.
namespace router_order {
// The core routers, in this order.
inline constexpr int app_mode = 101;          // /api/app
inline constexpr int accounts = 102;          // /auth
inline constexpr int agent_sql = 103;         // /agents
inline constexpr int admin = 104;             // /admin
inline constexpr int admin_projects = 105;    // /admin/projects
inline constexpr int admin_workspaces = 106;  // /admin/workspaces
inline constexpr int files = 107;             // /files
inline constexpr int vector = 108;            // /api/vector
inline constexpr int event_stream = 109;      // /api/events
inline constexpr int agent_keys = 110;        // /api/agent-keys
// Feature routers.
inline constexpr int workspace = 200;  // ZOM_APP_ROUTE_PREFIX, default /workspace
inline constexpr int workspace_assistant = 300;
inline constexpr int advisor = 400;  // /api/advisor
inline constexpr int deploy = 500;   // /api/deploy
// The modules under /api/deploy interleave their route groups at these places, in this order.
inline constexpr int deploy_server_checks = 501;    // deploy_checks: /test-ssh, /check-zom-port
inline constexpr int deploy_start = 502;            // deploy: /start-by-slug, /start
inline constexpr int deploy_versions = 503;         // deploy_versions: /remote-version, /local-version
inline constexpr int deploy_jobs = 504;             // deploy: /progress/{job_id}, /active
inline constexpr int deploy_commands = 505;         // deploy_checks: /run-command, /server-info
inline constexpr int deploy_server_setup = 506;     // deploy_checks: /detect-remote, /bootstrap
inline constexpr int deploy_profiles = 507;         // deploy: /profiles, /connections
inline constexpr int deploy_rollbacks = 508;        // deploy_versions: project rollbacks, /history
inline constexpr int deploy_triggers = 509;         // deploy_triggers: /webhook, the trigger mappings
inline constexpr int deploy_health = 510;           // deploy_checks: health, /service-status, /diagnostics
inline constexpr int deploy_project_tools = 511;    // project_tools: folders, scaffold, core sync, launchers
inline constexpr int notifications = 600;           // /api/deploy/notifications
inline constexpr int remote_install = 700;          // /api/remote-install
inline constexpr int server_reconcile = 800;        // /api/server-reconcile
inline constexpr int agent_tools = 900;             // /api/agent-tools
inline constexpr int agent_roles = 1000;            // /api/agent-roles
inline constexpr int git = 1100;                    // /api/git
inline constexpr int firebase = 1200;               // /api/firebase
inline constexpr int project_registry = 1300;       // /api/mcp
inline constexpr int script_plugins = 1400;         // /api/plugins
inline constexpr int notes = 1500;                  // /api/notes
inline constexpr int knowledge = 1600;              // /api/knowledge
inline constexpr int knowledge_capture = 1700;      // /api/knowledge
inline constexpr int chunks = 1800;                 // /api/chunks
inline constexpr int commands = 1900;               // /api/commands
inline constexpr int library = 2000;                // /api/library
inline constexpr int vek = 2100;                    // /api/vek
inline constexpr int pdf_tools = 2200;              // /api/pdf-tools
inline constexpr int activity = 2300;               // /api/activity
inline constexpr int project_docs = 2400;           // /api/docs
inline constexpr int infrastructure_export = 2500;  // /api/iac
inline constexpr int team = 2600;                   // /api/team
inline constexpr int system_update = 2700;          // /api/system/update
// The MCP endpoint at /mcp: without a module of this place the backend answers 503 there.
inline constexpr int mcp = 2800;
// The administration console (/admin/ui), mounted by the frame.
inline constexpr int admin_console = 3000;
// /, /health, /metrics, /api/system/*; the API documents (/openapi.json, /docs, /redoc) follow them.
inline constexpr int system = 3100;
// Modules that only discovery registers, after the API documents.
inline constexpr int vek_data = 3200;       // /api/vek-data
inline constexpr int release_notes = 3300;  // /api/projects
// Project plugin libraries, in the order they are found.
inline constexpr int project_plugin = 10000;
}  // namespace router_order

// Thrown by a module's add_routes when a setting it cannot run with is wrong: start-up stops with this
// message (which names the setting), whatever the module's place in the router order.
class ModuleSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a module's on_start when the backend must not serve without that step (the stored
// administration projects could not be put in their normal form): start-up stops with this message.
class ModuleStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Routes a module adds at a place of the router order of their own.
using AddRoutes = std::function<void(http::Router&, Services&)>;
struct RouteGroup {
  int order;
  AddRoutes add_routes;
};

struct FeatureModule {
  std::string name;    // short name ("deploy"); a project plugin of the same name replaces the module
  std::string prefix;  // where its routes are mounted ("/api/deploy"); routes are relative to it
  int order = router_order::project_plugin;  // its place in the router order
  // Adds the module's routes (paths relative to `prefix`).
  std::function<void(http::Router&, Services&)> add_routes;
  // Further groups of the module's routes at later places (modules sharing a prefix whose routes
  // interleave, as under /api/deploy); each is mounted under `prefix` like `add_routes`.
  std::vector<RouteGroup> more_routes;
  // Runs once the main database is open, before the server accepts connections. A failure is logged
  // and start-up goes on, except a ModuleStartError, which stops it.
  std::function<void(Services&)> on_start;
  // Runs at shutdown, after the server has stopped answering.
  std::function<void()> on_stop;
  // For a module whose place the settings choose: its prefix from them, used in place of `prefix`
  // (which then holds the place without settings) when the routes are mounted.
  std::function<std::string(const Services&)> prefix_from_settings;
};

// Where the module's routes are mounted: `prefix_from_settings(s)` when the module has one, else `prefix`.
std::string mount_prefix(const FeatureModule& m, const Services& s);

// Every route group of the modules in router order: each module's `add_routes` at its place, its
// `more_routes` at theirs; groups of one place keep the order of the list.
struct PlacedRoutes {
  int order;
  std::size_t module;  // index into the list
  const AddRoutes* add_routes;
};
std::vector<PlacedRoutes> routes_in_order(const std::vector<const FeatureModule*>& modules);

// Mounts every route group of the modules on the app's router in that order, each under its module's
// prefix, and has the app check the scopes routes declare through `s.auth` (tests and tools that serve a
// few modules without the backend's frame).
void mount_routes(http::App& app, Services& s, const std::vector<const FeatureModule*>& modules);

// A route handler that receives the context: `r.get("/x", with(s, read_x))` for
// `http::Response read_x(Services&, http::Request&)`.
template <class Fn>
http::Handler with(Services& services, Fn fn) {
  return [&services, fn](http::Request& req) { return fn(services, req); };
}

}  // namespace zom

// Entry point a project plugin library exports (C linkage); it fills in the module:
//   extern "C" void tessaryn_plugin_register(zom::FeatureModule* out);
