// Git push triggers under /api/deploy: the webhook, its mappings and the GitHub poll loop.
#include <memory>

#include "features/deploy_triggers/github_poll.h"
#include "features/deploy_triggers/push_triggers.h"
#include "features/deploy_triggers/webhook_routes.h"
#include "services/feature_module.h"

namespace zom::deploy_triggers {

FeatureModule module() {
  auto state = std::make_shared<deploy::TriggerState>();
  return {.name = "deploy_triggers",
          .prefix = "/api/deploy",
          .order = router_order::deploy_triggers,
          .add_routes = [state](http::Router& r, Services& s) { deploy::add_webhook_routes(r, s, *state); },
          .on_start = [state](Services& s) { deploy::start_github_poll_loop(s, *state); },
          .on_stop = [state] { deploy::stop_github_poll_loop(*state); }};
}

}  // namespace zom::deploy_triggers
