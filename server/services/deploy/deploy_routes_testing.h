// Tests: every /api/deploy route of the four deploy modules, mounted in router order as the backend does.
#pragma once

#include <vector>

#include "http/router.h"
#include "services/feature_module.h"

namespace zom::deploy {
FeatureModule module();
}
namespace zom::deploy_checks {
FeatureModule module();
}
namespace zom::deploy_versions {
FeatureModule module();
}
namespace zom::deploy_triggers {
FeatureModule module();
}

namespace zom::deploy::deploy_testing {

inline std::vector<FeatureModule> deploy_modules() {
  return {zom::deploy::module(), deploy_checks::module(), deploy_versions::module(), deploy_triggers::module()};
}

// Mounts the routes under "/api/deploy" on `root`; the hooks (on_start, on_stop) are not run.
inline void mount_deploy_routes(http::Router& root, Services& s) {
  std::vector<FeatureModule> modules = deploy_modules();
  std::vector<const FeatureModule*> list;
  for (const auto& m : modules) list.push_back(&m);
  mount_routes(root, s, list);
}

}  // namespace zom::deploy::deploy_testing
