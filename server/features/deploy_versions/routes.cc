// Versions, deploy history and project rollbacks under /api/deploy.
#include "features/deploy_versions/history_routes.h"
#include "features/deploy_versions/rollback_routes.h"
#include "features/deploy_versions/version_routes.h"
#include "services/feature_module.h"

namespace zom::deploy_versions {

namespace {

// Joins the rollback and history routes in one callback, since an entry of more_routes pairs one
// order value with one function. The group thus has its own order value, separate from that of the
// version routes in add_routes.
void add_rollback_group(http::Router& r, Services& s) {
  deploy::add_rollback_routes(r, s);
  deploy::add_history_routes(r, s);
}

}  // namespace

FeatureModule module() {
  return {.name = "deploy_versions",
          .prefix = "/api/deploy",
          .order = router_order::deploy_versions,
          .add_routes = deploy::add_version_routes,
          .more_routes = {{router_order::deploy_rollbacks, add_rollback_group}}};
}

}  // namespace zom::deploy_versions
