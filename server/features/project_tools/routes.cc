// The project tools under /api/deploy that work on the backend's machine: the folder chooser and
// browser, the framework scaffold, the golden-core sync, the local database snapshots and the launchers.
// They come last under /api/deploy, right after the health group.
#include "features/project_tools/core_sync_routes.h"
#include "services/feature_module.h"

namespace zom::project_tools {

namespace {

void add_routes(http::Router& r, Services& s) {
  add_core_sync_routes(r, s);
  add_local_app_routes(r, s);
}

}  // namespace

FeatureModule module() {
  return {.name = "project_tools",
          .prefix = "/api/deploy",
          .order = router_order::deploy_project_tools,
          .add_routes = add_routes};
}

}  // namespace zom::project_tools
