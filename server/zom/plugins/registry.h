// Feature modules: the compiled-in list and the project plugin libraries loaded at run time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../core/api/router.h"

namespace zom::db {
class Adapter;
}

namespace zom::plugins {

struct FeatureModule {
  std::string name;    // short name ("release_notes")
  std::string prefix;  // where its router is mounted
  std::function<void(http::Router&)> build_router;  // empty for modules without a router
  std::function<void(std::shared_ptr<db::Adapter>)> set_db_adapter;  // optional
};

// Modules compiled into the backend, in name order. Feature modules add themselves in registry.cc.
std::vector<FeatureModule> builtin_modules();

struct Discovered {
  std::string qualified_name;  // plugins.<name> or project_plugins.<name>
  FeatureModule module;
};

// Builtin modules, then project plugin libraries (project_plugins/*.so under `backend_root`), in name order;
// names starting with "test_" and "conftest" are skipped; a project module replaces a builtin of the same name.
std::vector<Discovered> discover(const std::string& backend_root);

// Entry point a project plugin library exports (C linkage):
//   extern "C" void tessaryn_plugin_register(zom::plugins::FeatureModule* out);
using RegisterFn = void (*)(FeatureModule*);

}  // namespace zom::plugins
