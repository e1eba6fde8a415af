/*
 * Builds the module list in two steps: the compiled-in modules come from expanding
 * app/modules.inc, then discover merges in those that project plugin libraries register through
 * their entry function. Both functions end in the same stable sort, so modules of equal order keep
 * the sequence in which they were added. A library that fails to open or throws a standard
 * exception while registering is left out, and the loop goes on.
 */
#include "app/modules.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "services/project_plugins/libraries.h"

// The list is expanded twice: here each entry declares its module() factory, in builtin_modules it
// calls it. This pass opens namespaces, so it must stay at global scope.
#define ZOM_FEATURE(name) \
  namespace zom::name {   \
  FeatureModule module(); \
  }
#include "app/modules.inc"
#undef ZOM_FEATURE

namespace zom::modules {

namespace {

template <class T>
void sort_by_order(std::vector<T>& list, int (*order)(const T&)) {
  std::stable_sort(list.begin(), list.end(), [order](const T& a, const T& b) { return order(a) < order(b); });
}

}  // namespace

std::vector<FeatureModule> builtin_modules() {
  std::vector<FeatureModule> list;
#define ZOM_FEATURE(name) list.push_back(zom::name::module());
#include "app/modules.inc"
#undef ZOM_FEATURE
  sort_by_order<FeatureModule>(list, [](const FeatureModule& m) { return m.order; });
  return list;
}

std::vector<Loaded> discover(std::vector<FeatureModule> builtin, const std::string& backend_root) {
  auto log = log::get("zom.plugins");
  std::vector<Loaded> out;
  for (auto& m : builtin) {
    if (project_plugins::skipped_name(m.name)) continue;
    // Braced initialisers run left to right, so the name is read before m is moved from.
    out.push_back({"plugins." + m.name, std::move(m), false});
  }
  for (const auto& lib : project_plugins::list_libraries(backend_root)) {
    const std::string& name = lib.name;
    const std::string& qualified = lib.qualified_name;
    std::string error;
    using RegisterFn = void (*)(FeatureModule*);
    auto fn = reinterpret_cast<RegisterFn>(project_plugins::open_entry(lib, project_plugins::kFeatureEntry, &error));
    if (!fn) {
      // A library that only offers deploy plugins is the app-type registry's (features/deploy).
      if (project_plugins::open_entry(lib, project_plugins::kDeployEntry, nullptr)) continue;
      log->warn("Project plugin {} could not be loaded: {}", qualified, error);
      continue;
    }
    FeatureModule m;
    try {
      fn(&m);
    } catch (const std::exception& e) {
      log->warn("Project plugin {} could not be loaded: {}", qualified, e.what());
      continue;
    }
    // Overrides whatever name fn set, so the lookup below goes by the library's name.
    m.name = name;
    auto same = std::find_if(out.begin(), out.end(), [&](const Loaded& l) { return l.module.name == name; });
    if (same != out.end()) {
      // Must come before the assignment, which overwrites the old entry.
      m.order = same->module.order;  // takes the place of the module it replaces
      *same = {qualified, std::move(m), true};
    } else {
      m.order = router_order::project_plugin;
      out.push_back({qualified, std::move(m), true});
    }
  }
  sort_by_order<Loaded>(out, [](const Loaded& l) { return l.module.order; });
  return out;
}

}  // namespace zom::modules
