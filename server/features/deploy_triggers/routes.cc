// Git push triggers under /api/deploy: the webhook, its mappings and the GitHub poll loop.
#include "features/deploy_triggers/github_poll.h"
#include "features/deploy_triggers/webhook_routes.h"
#include "services/feature_module.h"

namespace zom::deploy_triggers {

FeatureModule module() {
  return {.name = "deploy_triggers",
          .prefix = "/api/deploy",
          .order = router_order::deploy_triggers,
          .add_routes = deploy::add_webhook_routes,
          .on_start = deploy::start_github_poll_loop,
          .on_stop = deploy::stop_github_poll_loop};
}

}  // namespace zom::deploy_triggers
