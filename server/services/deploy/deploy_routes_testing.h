// Tests: every /api/deploy route of the five deploy modules, mounted in router order as the backend does.
#pragma once

#include <vector>

#include "http/app.h"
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
namespace zom::project_tools {
FeatureModule module();
}

namespace zom::deploy::deploy_testing {

inline std::vector<FeatureModule> deploy_modules() {
  return {zom::deploy::module(), deploy_checks::module(), deploy_versions::module(), deploy_triggers::module(),
          project_tools::module()};
}

// Mounts the routes under "/api/deploy" on the app (which checks their scopes); the hooks (on_start,
// on_stop) are not run.
inline void mount_deploy_routes(http::App& app, Services& s) {
  std::vector<FeatureModule> modules = deploy_modules();
  std::vector<const FeatureModule*> list;
  for (const auto& m : modules) list.push_back(&m);
  mount_routes(app, s, list);
}

}  // namespace zom::deploy::deploy_testing
