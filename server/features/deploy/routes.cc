// The deploy starts, the job records, profiles and saved connections under /api/deploy.
#include "base/log.h"
#include "base/redact.h"
#include "features/deploy/git_source_routes.h"
#include "features/deploy/job_routes.h"
#include "features/deploy/local_source_routes.h"
#include "features/deploy/profile_routes.h"
#include "features/deploy/source_routes.h"
#include "features/deploy/start_routes.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/deploy/app_types.h"
#include "services/deploy/deploy_scope.h"
#include "services/feature_module.h"
#include "services/remote/connections.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.deploy.connections">(); }

// A failure answers a fixed text and goes to the log masked; the tenant's 401 stays a 401.
http::Response failure(const std::exception& e, const char* fixed_text) {
  if (auto* status = dynamic_cast<const http::HttpError*>(&e)) throw *status;
  logger()->warn("{}: {}", fixed_text, redact::mask_sensitive_str(e.what()));
  return http::status_error(500, fixed_text);
}

http::Response list_connections(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  try {
    return http::Response::json_body(json{{"status", "ok"}, {"connections", s.connections.load_for_api(tenant)}});
  } catch (const std::exception& e) {
    return failure(e, "Could not read the saved connections.");
  }
}

http::Response save_connections(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  // Checked against the record types, then taken as sent: a record merges into the stored one, so
  // the members it leaves out must stay absent rather than be filled in.
  json incoming = req.json_body();
  remote::connections::connections_body_schema()->validate(incoming);
  try {
    auto made_id = s.connections.save_from_api(incoming, tenant);
    json answer{
        {"status", "ok"}, {"message", "Connections saved"}, {"connections", s.connections.load_for_api(tenant)}};
    if (made_id) answer["id"] = *made_id;  // the id the server gave the record sent without one
    return http::Response::json_body(answer);
  } catch (const std::exception& e) {
    return failure(e, "Could not save the connections.");
  }
}

void add_connection_routes(http::Router& r, Services& s) {
  r.get("/connections", with(s, list_connections))
      .describe("Saved server connections, without secrets")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.post("/connections", with(s, save_connections))
      .body(remote::connections::connections_body_schema())
      .describe("Replace the caller's saved server connections; a record under the empty key gets a new id")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

void add_start_group(http::Router& r, Services& s) {
  s.app_types.discover(s.paths.backend_root);  // deploy plugins of the project plugin libraries, once
  add_start_routes(r, s);
}

void add_profile_group(http::Router& r, Services& s) {
  add_profile_routes(r, s);
  add_connection_routes(r, s);
  add_git_source_routes(r, s);
  add_source_routes(r, s);
  add_local_source_routes(r, s);
}

// Module load: the deploy data folders, private to this user.
void start(Services& s) {
  for (const char* sub : {"profiles", "history", "local-source", "push-events"})
    app_paths::create_private_dirs(s.paths.deploy_data / sub);
}

}  // namespace

// The /api/deploy routes are five modules (deploy, deploy_checks, deploy_versions, deploy_triggers,
// project_tools) whose route groups interleave at the places router_order gives them, in the order of
// the deploy route table.
FeatureModule module() {
  return {
      .name = "deploy",
      .prefix = "/api/deploy",
      .order = router_order::deploy_start,
      .add_routes = add_start_group,
      .more_routes = {{router_order::deploy_jobs, add_job_routes}, {router_order::deploy_profiles, add_profile_group}},
      .on_start = start};
}

}  // namespace zom::deploy
