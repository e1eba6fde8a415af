/*
 * Builds the backend's list of feature modules. Compiled-in modules come first; then the .so files
 * in project_plugins are opened in path order, and each library's entry point fills in a
 * FeatureModule that is appended or put in place of an entry with the same short name. A library
 * that fails to open, lacks the entry point or throws a std::exception is logged and passed over,
 * and the loop goes on with the next.
 */
#include "registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "../core/utils/log.h"
#include "../core/utils/strings.h"

namespace zom::plugins {

namespace fs = std::filesystem;

std::vector<FeatureModule> builtin_modules() {
  std::vector<FeatureModule> mods;
  // Feature modules register here, one line each.
  std::sort(mods.begin(), mods.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return mods;
}

namespace {
bool skipped(const std::string& name) { return str::starts_with(name, "test_") || name == "conftest"; }
}  // namespace

std::vector<Discovered> discover(const std::string& backend_root) {
  auto log = log::get("zom.plugins");
  std::vector<Discovered> out;
  for (auto& m : builtin_modules()) {
    if (skipped(m.name)) continue;
    out.push_back({"plugins." + m.name, std::move(m)});
  }
  fs::path dir = fs::path(backend_root) / "project_plugins";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> libs;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".so") libs.push_back(entry.path());
  std::sort(libs.begin(), libs.end());
  for (const auto& lib : libs) {
    std::string name = lib.stem().string();
    // "libnotes.so" has the stem "libnotes" and so becomes "notes", the same name that "notes.so"
    // gives.
    if (str::starts_with(name, "lib")) name = name.substr(3);
    if (skipped(name)) continue;
    std::string qualified = "project_plugins." + name;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // libraries' equally named entry points apart.
    void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      log->warn("Project plugin {} could not be loaded: {}", qualified, ::dlerror());
      continue;
    }
    auto fn = reinterpret_cast<RegisterFn>(::dlsym(handle, "tessaryn_plugin_register"));
    if (!fn) {
      log->warn("Project plugin {} could not be loaded: {}", qualified, "missing tessaryn_plugin_register");
      continue;
    }
    FeatureModule m;
    m.name = name;
    try {
      fn(&m);
    } catch (const std::exception& e) {
      log->warn("Project plugin {} could not be loaded: {}", qualified, e.what());
      continue;
    }
    // The entry point may have overwritten the name, but the file name decides which module this
    // one replaces.
    m.name = name;
    auto same = std::find_if(out.begin(), out.end(), [&](const Discovered& d) { return d.module.name == name; });
    if (same != out.end()) *same = {qualified, std::move(m)};
    else out.push_back({qualified, std::move(m)});
  }
  return out;
}

}  // namespace zom::plugins
