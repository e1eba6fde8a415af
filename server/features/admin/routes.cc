// The /admin routes: accounts, the administration project registry, environment drift and the
// namespace reset, reports and the audit export. Every route needs an administrator (the
// first-administrator promotion any signed-in caller) and answers 503 "Admin services not ready"
// until start-up has opened the main database (the performance help excepted).
#include "base/log.h"
#include "base/redact.h"
#include "features/admin/handlers.h"
#include "features/admin/requests.h"
#include "services/admin_projects/admin_projects.h"
#include "services/feature_module.h"

namespace zom::admin {

namespace {

using http::str_field;

// Paths are relative to the /admin prefix that module() sets. Each handler is bound to the
// services through `with`, so the router only has to pass the request.
void add_routes(http::Router& r, Services& s) {
  // Read once, while the routes are registered, and handed to metrics_summary on each call. A
  // monotonic reading does not jump when the system time is changed.
  const Clock::Monotonic::time_point loaded = s.clock.monotonic();
  // Adds the tag and the administrator guard, then returns the same route so that the chain can go
  // on. A route registered without this helper gets neither from here.
  auto admin_route = [](http::Route& route) -> http::Route& { return route.tag("admin").guarded(http::Scope::Admin); };

  admin_route(r.get("/users", with(s, list_users))).describe("Accounts, newest first, with their stored bytes");
  // The body carries a password, as the one of the PATCH route below does; both routes are marked
  // sensitive.
  admin_route(r.post("/users", with(s, create_user)))
      .body(requests::user_create())
      .status(201)
      .sensitive()
      .describe("Create an account");
  admin_route(r.patch("/users/{username}", with(s, update_user)))
      .body(requests::user_update())
      .sensitive()
      .describe("Change an account (name, e-mail, role, administrator flag, password, approval)");
  admin_route(r.del("/users/{username}", with(s, delete_user)))
      .describe("Delete an account, its agent keys and its stored files");
  admin_route(r.post("/users/{username}/repair-metadata", with(s, repair_metadata)))
      .describe("Replace attachments inlined into a user's list metadata by their references");
  admin_route(r.get("/users/{username}/performance-report", with(s, performance_report)))
      .describe("Where performance reports are found");
  // The second guarded() call replaces the administrator scope set by the helper. With that scope
  // nobody could call the route on an instance that has no administrator yet; make_current_admin
  // itself answers 403 once there is one.
  admin_route(r.post("/bootstrap/make-current-admin", with(s, make_current_admin)))
      .guarded(http::Scope::SignedIn)
      .describe("Make the signed-in caller the administrator while the instance has none");

  admin_route(r.get("/projects", with(s, list_projects))).describe("Administration projects by name");
  admin_route(r.get("/projects/{slug}", with(s, get_project)))
      .describe("An administration project with its targets and latest deployments");
  admin_route(r.post("/projects", with(s, create_project)))
      .body(requests::project_create())
      .status(201)
      .describe("Create an administration project");
  admin_route(r.patch("/projects/{slug}", with(s, update_project)))
      .body(requests::project_update())
      .describe("Change an administration project");
  admin_route(r.del("/projects/{slug}", with(s, delete_project)))
      .describe("Delete an administration project with its targets and deployments");
  admin_route(r.get("/servers", with(s, list_servers))).describe("Administration servers by display name");
  admin_route(r.get("/servers/{slug}", with(s, get_server))).describe("An administration server");
  admin_route(r.post("/servers", with(s, create_server)))
      .body(requests::server_create())
      .status(201)
      .describe("Create an administration server");
  admin_route(r.patch("/servers/{slug}", with(s, update_server)))
      .body(requests::server_update())
      .describe("Change an administration server");
  admin_route(r.del("/servers/{slug}", with(s, delete_server))).describe("Delete an unreferenced server");

  admin_route(r.get("/projects/{slug}/env-drift", with(s, env_drift)))
      .describe("Variable names the server's .env lacks or adds compared with the project's own");
  admin_route(r.post("/system/reset-namespace", with(s, reset_namespace)))
      .body(requests::reset_namespace())
      .describe("Delete an application namespace's SQLite database and storage folder");

  // `loaded` is captured by value because requests arrive after add_routes has returned, when a
  // reference to the local would dangle. The lambda also brings the three-argument handler down to
  // the two arguments `with` passes.
  admin_route(r.get("/metrics/summary",
                    with(s, [loaded](Services& s, http::Request& req) { return metrics_summary(s, req, loaded); })))
      .describe("Instance summary");
  admin_route(r.get("/metrics", with(s, metrics_snapshot))).describe("Accounts and stored bytes");
  admin_route(r.get("/reports/lists", with(s, list_report))).describe("Tasks per workspace list of the main database");
  // The dates are declared as plain text with a length limit, so the schema accepts a value such
  // as "yesterday"; the 422 for it has to come from reading the date.
  admin_route(r.get("/audit/export", with(s, audit_export)))
      .query({str_field("from_date").max_len(64), str_field("to_date").max_len(64), str_field("format").max_len(16),
              str_field("user_id").max_len(http::kMaxNameChars), str_field("action").max_len(http::kMaxNameChars),
              str_field("resource_type").max_len(http::kMaxNameChars)})
      .describe("The audit log as CSV (default) or JSON");
}

// The stored projects in their normal form before the first request; the backend does not serve
// without it.
void start(Services& s) {
  // Anything thrown here, a missing database included, becomes a ModuleStartError, so the caller
  // has one type to handle. The message is redacted first, since a database error can quote
  // connection details.
  try {
    auto adapter = s.database.require();
    auto session = adapter->get_session();
    admin_projects::synchronize_project_configurations(*session, adapter->dialect(),
                                                       admin_projects::storage_base(s.env, s.paths.home));
  } catch (const std::exception& e) {
    throw ModuleStartError("Administration projects could not be normalised: " + redact::safe_error_message(e));
  }
}

}  // namespace

// The designated initialisers must follow the order in which FeatureModule declares its members.
// add_routes and start are reachable only through this value, as both sit in the unnamed
// namespace.
FeatureModule module() {
  return {
      .name = "admin", .prefix = "/admin", .order = router_order::admin, .add_routes = add_routes, .on_start = start};
}

}  // namespace zom::admin
