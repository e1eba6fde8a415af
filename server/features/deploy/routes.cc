// The /api/deploy routes: one router for the deploy feature, its route groups added in table order.
#include "base/log.h"
#include "base/redact.h"
#include "features/deploy/app_types.h"
#include "features/deploy/deploy_scope.h"
#include "features/deploy/diagnostics.h"
#include "features/deploy/history_routes.h"
#include "features/deploy/job_routes.h"
#include "features/deploy/profile_routes.h"
#include "features/deploy/rollback_routes.h"
#include "features/deploy/server_ops.h"
#include "features/deploy/start_deploy.h"
#include "features/deploy/version_routes.h"
#include "features/deploy/webhook_routes.h"
#include "platform/app_paths.h"
#include "services/feature_module.h"
#include "services/remote/connections.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.deploy.connections");
  return l;
}

// A refusal of ours (another organisation's connection) keeps its text; anything else answers a
// fixed text and goes to the log masked.
http::Response failure(const std::exception& e, const char* fixed_text) {
  if (dynamic_cast<const remote::connections::PermissionError*>(&e))
    return http::Response::json_body(json{{"status", "error"}, {"error", e.what()}}, 500);
  logger()->warn("{}: {}", fixed_text, redact::mask_sensitive_str(e.what()));
  return http::Response::json_body(json{{"status", "error"}, {"error", fixed_text}}, 500);
}

http::Response list_connections(Services& s, http::Request& req) {
  auto org = current_org_id_open(s, req);
  try {
    return http::Response::json_body(
        json{{"status", "ok"}, {"connections", remote::connections::load_connections_for_api(org)}});
  } catch (const std::exception& e) {
    return failure(e, "Could not read the saved connections.");
  }
}

http::Response save_connections(Services& s, http::Request& req) {
  auto org = current_org_id_open(s, req);
  // Checked against the record types, then taken as sent: a record merges into the stored one, so
  // the members it leaves out must stay absent rather than be filled in.
  json incoming = req.json_body();
  remote::connections::connections_body_schema()->validate(incoming);
  try {
    remote::connections::save_connections_from_api(incoming, org);
    return http::Response::json_body(json{{"status", "ok"},
                                          {"message", "Connections saved"},
                                          {"connections", remote::connections::load_connections_for_api(org)}});
  } catch (const std::exception& e) {
    return failure(e, "Could not save the connections.");
  }
}

void add_connection_routes(http::Router& r, Services& s) {
  r.get("/connections", with(s, list_connections))
      .describe("Saved server connections, without secrets")
      .tag("deploy")
      .guarded();
  r.post("/connections", with(s, save_connections))
      .body(remote::connections::connections_body_schema())
      .describe("Replace the caller's saved server connections")
      .tag("deploy")
      .guarded()
      .sensitive();
}

// The first route that matches answers, and the API description lists routes as they were added, so
// every group goes in where its routes stand in the deploy route table:
//   POST /test-ssh, /check-zom-port;                                          <- server checks
//   POST /start-by-slug, /start;                                               <- start routes
//   GET /remote-version, GET /local-version, POST /remote-version;             <- version routes
//   GET /progress/{job_id}, GET /active;                                       <- job routes
//   POST /run-command, /server-info;                                          <- command routes
//   the /source/* and /local-source/* routes;
//   POST /detect-remote, /bootstrap;                                           <- server setup
//   GET /profiles/dash-image, GET, POST, PATCH /profiles;                      <- profile routes
//   GET, POST /connections;                                                    <- connection routes
//   GET .../projects/{project_id}/rollbacks, POST .../rollback;               <- rollback routes
//   GET /connections/{conn_id}/rollbacks, GET, DELETE /history;                <- history routes
//   POST /webhook, the webhook and GitHub poll mappings;                      <- webhook routes
//   /health-record, /health-history, /service-status, /diagnostics;            <- health routes
//   /choose-folder, /browse-folders, /scaffold-zom, /zom-sync/golden-version.
// The groups without a marker belong to features still to come.
void add_routes(http::Router& r, Services& s) {
  discover_plugins(s.paths.backend_root);  // deploy plugins of the project plugin libraries, once
  add_server_check_routes(r, s);
  add_start_routes(r, s);
  add_version_routes(r, s);
  add_job_routes(r, s);
  add_command_routes(r, s);
  add_server_setup_routes(r, s);
  add_profile_routes(r, s);
  add_connection_routes(r, s);
  add_rollback_routes(r, s);
  add_history_routes(r, s);
  add_webhook_routes(r, s);
  add_health_routes(r, s);
}

// Module load: the deploy data folders, private to this user.
void start(Services& s) {
  for (const char* sub : {"profiles", "history", "local-source", "push-events"})
    app_paths::create_private_dirs(s.paths.deploy_data / sub);
  start_github_poll_loop(s);
}

}  // namespace

FeatureModule module() {
  return {.name = "deploy",
          .prefix = "/api/deploy",
          .order = router_order::deploy,
          .add_routes = add_routes,
          .on_start = start,
          .on_stop = stop_github_poll_loop};
}

}  // namespace zom::deploy
