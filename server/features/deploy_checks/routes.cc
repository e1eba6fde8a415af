// Server checks under /api/deploy: SSH tests, port checks, commands, server set-up, health records, unit
// status and diagnostics.
#include "features/deploy_checks/server_ops.h"
#include "features/deploy_checks/service_status.h"
#include "services/feature_module.h"

namespace zom::deploy_checks {

FeatureModule module() {
  return {.name = "deploy_checks",
          .prefix = "/api/deploy",
          .order = router_order::deploy_server_checks,
          .add_routes = deploy::add_server_check_routes,
          .more_routes = {{router_order::deploy_commands, deploy::add_command_routes},
                          {router_order::deploy_server_setup, deploy::add_server_setup_routes},
                          {router_order::deploy_health, deploy::add_health_routes}}};
}

}  // namespace zom::deploy_checks
