#include "app/modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"

#define ZOM_FEATURE(name) \
  namespace zom::name {   \
  FeatureModule module(); \
  }
#include "app/modules.inc"
#undef ZOM_FEATURE

namespace zom::modules {

namespace fs = std::filesystem;

namespace {

bool skipped(const std::string& name) { return str::starts_with(name, "test_") || name == "conftest"; }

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
    if (skipped(m.name)) continue;
    out.push_back({"plugins." + m.name, std::move(m), false});
  }
  fs::path dir = fs::path(backend_root) / "project_plugins";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    std::vector<fs::path> libs;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().extension() == ".so") libs.push_back(entry.path());
    std::sort(libs.begin(), libs.end());
    for (const auto& lib : libs) {
      std::string name = lib.stem().string();
      if (str::starts_with(name, "lib")) name = name.substr(3);
      if (skipped(name)) continue;
      std::string qualified = "project_plugins." + name;
      void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        log->warn("Project plugin {} could not be loaded: {}", qualified, ::dlerror());
        continue;
      }
      using RegisterFn = void (*)(FeatureModule*);
      auto fn = reinterpret_cast<RegisterFn>(::dlsym(handle, "tessaryn_plugin_register"));
      if (!fn) {
        log->warn("Project plugin {} could not be loaded: {}", qualified, "missing tessaryn_plugin_register");
        continue;
      }
      FeatureModule m;
      try {
        fn(&m);
      } catch (const std::exception& e) {
        log->warn("Project plugin {} could not be loaded: {}", qualified, e.what());
        continue;
      }
      m.name = name;
      auto same = std::find_if(out.begin(), out.end(), [&](const Loaded& l) { return l.module.name == name; });
      if (same != out.end()) {
        m.order = same->module.order;  // takes the place of the module it replaces
        *same = {qualified, std::move(m), true};
      } else {
        m.order = router_order::project_plugin;
        out.push_back({qualified, std::move(m), true});
      }
    }
  }
  sort_by_order<Loaded>(out, [](const Loaded& l) { return l.module.order; });
  return out;
}

}  // namespace zom::modules
