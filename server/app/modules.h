// The feature modules of the backend: the compiled-in list and the project plugin libraries.
#pragma once

#include <string>
#include <vector>

#include "services/feature_module.h"

namespace zom::modules {

struct Loaded {
  std::string qualified_name;  // plugins.<name> or project_plugins.<name>
  FeatureModule module;
  bool project_plugin = false;
};

// The compiled-in modules (app/modules.inc), in router order.
std::vector<FeatureModule> builtin_modules();

// `builtin`, then the project plugin libraries (project_plugins/*.so under `backend_root`, in name order),
// in router order. Names starting with "test_" and the name "conftest" are skipped; a project plugin
// with the name of a compiled-in module takes its place. A library that cannot be loaded is skipped
// with the warning "Project plugin <name> could not be loaded: <why>".
std::vector<Loaded> discover(std::vector<FeatureModule> builtin, const std::string& backend_root);

}  // namespace zom::modules
