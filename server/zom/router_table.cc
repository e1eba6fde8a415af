// The route table: every router of the backend, in registration order (first match wins).
#include "backend.h"

namespace zom {

void include_routers(Backend& b) {
  http::Router& root = b.app.router();
  // 1. Aggregate core router: /api/app, /auth, /agents, /admin, /admin/projects, /admin/workspaces,
  //    /files, /api/vector, /api/events, /api/agent-keys (in this order).
  // 2-27. Feature routers (workspace, advisor, deploy, notifications, remote install, reconcile,
  //    agent tools, agent roles, git, firebase, project registry, plugins, notes, knowledge, chunks,
  //    commands, library, VEK, PDF tools, activity, project docs, infrastructure export, team,
  //    system update) are added here as they are built.
  (void)root;
}

}  // namespace zom
