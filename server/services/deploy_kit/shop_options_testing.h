// The deploy the deploy kit's tests start from: the app "Shop" from /work/shop to /opt/shop, its web
// root /var/www/shop, served as zom-shop on port 8020 at shop.test (two aliases and an empty one)
// under /workspace. A test sets what it is about on top.
#pragma once

#include <string>
#include <vector>

#include "services/deploy_kit/deploy_options.h"

namespace zom::deploy_kit::deploy_kit_testing {

inline DeployOptions shop_options() {
  return {.project_folder = "/work/shop",
          .remote_app_root = "/opt/shop",
          .web_root = "/var/www/shop",
          .service_name = "zom-shop",
          .domain = "shop.test",
          .route_prefix = "/workspace",
          .namespace_name = "Shop",
          .zom_port = 8020,
          .domain_aliases = std::vector<std::string>{"WWW.Shop.test", "SHOP.test", ""}};
}

}  // namespace zom::deploy_kit::deploy_kit_testing
