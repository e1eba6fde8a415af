// The route table: every router of the backend, in registration order (first match wins).
#include "backend.h"
#include "plugins/deploy/connection_routes.h"
#include "core/instance_mode.h"
#include "core/api/agent_sql_routes.h"
#include "core/api/vector_routes.h"
#include "core/auth/routes.h"
#include "core/auth/agent_keys.h"
#include "core/events/event_stream.h"
#include "core/utils/log.h"

namespace zom {

void include_routers(Backend& b) {
  http::Router& root = b.app.router();
  // 1. Aggregate core router: /api/app, /auth, /agents, /admin, /admin/projects, /admin/workspaces,
  //    /files, /api/vector, /api/events, /api/agent-keys (in this order).
  http::Router app_router;
  instance_mode::build_router(app_router);
  root.include(app_router, "/api/app");
  http::Router auth_router;
  try {
    auth::add_auth_routes(auth_router);  // builds the sign-in authority: no signing secret, no start
  } catch (const std::exception& e) {
    log::get("zom.auth")->error("{}", e.what());
    throw StartupError(e.what());
  }
  root.include(auth_router, "/auth");
  root.include(agents_sql::agents_router(), "/agents");
  // /admin, /admin/projects, /admin/workspaces and /files come here, in this order.
  root.include(vector::vector_router(), "/api/vector");
  root.include(events::event_stream_router(), "/api/events");
  root.include(auth::agent_keys_router(), "/api/agent-keys");
  // 2-27. Feature routers (workspace, advisor, deploy, notifications, remote install, reconcile,
  //    agent tools, agent roles, git, firebase, project registry, plugins, notes, knowledge, chunks,
  //    commands, library, VEK, PDF tools, activity, project docs, infrastructure export, team,
  //    system update) are added here as they are built.
  // Deploy: saved server connections.
  root.include(deploy::connection_routes(), "/api/deploy");
}

}  // namespace zom
