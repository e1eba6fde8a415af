/*
 * Tells which kind of app a folder holds by probing for marker files, with plugins and detectors
 * kept in two vectors behind one mutex. The two are joined only by the id string, so a detector
 * may name an id without a plugin. Each registration re-sorts the detectors, which lets detect()
 * walk them in order and stop at the first match. The methods ending in _locked expect the caller
 * to hold mu_, which is not recursive.
 */
#include "features/deploy/app_types.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/strings.h"
#include "platform/app_paths.h"

namespace zom::deploy {

namespace fs = std::filesystem;

namespace {

auto& logger() {
  static auto l = log::get("zom.deploy.registry");
  return l;
}

bool has(const fs::path& folder, const char* relative) {
  // The error_code overload keeps a path that can't be examined from throwing; it counts as
  // absent.
  std::error_code ec;
  return fs::exists(folder / relative, ec);
}

bool detect_zom(const fs::path& f) { return has(f, "server/zom"); }
bool detect_nodejs(const fs::path& f) { return has(f, "package.json") && !has(f, "server/zom"); }
bool detect_flask(const fs::path& f) {
  return (has(f, "app.py") || has(f, "application.py")) && has(f, "requirements.txt");
}
bool detect_django(const fs::path& f) {
  if (!has(f, "manage.py")) return false;
  if (has(f, "settings.py") || has(f, "project/settings.py")) return true;
  // Only a manage.py folder without either settings file gets this far. The match is a lowercase
  // substring, so a line such as "djangorestframework" is enough.
  std::ifstream in(f / "requirements.txt", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return !in.bad() && str::lower(text.str()).find("django") != std::string::npos;
}
bool detect_static_site(const fs::path& f) {
  return (has(f, "index.html") || has(f, "public/index.html") || has(f, "dist")) && !has(f, "package.json") &&
         !has(f, "requirements.txt");
}

}  // namespace

int PluginRegistry::priority_locked(const std::string& id) const {
  for (const auto& p : plugins_)
    if (p.id == id) return p.priority;
  // The same value as AppPlugin's default, so a detector registered before its plugin, or without
  // one, ranks with the unprioritised plugins.
  return 100;
}

void PluginRegistry::sort_locked() {
  std::stable_sort(detectors_.begin(), detectors_.end(), [this](const auto& a, const auto& b) {
    return priority_locked(a.second) < priority_locked(b.second);
  });
}

void PluginRegistry::register_plugin(const std::string& id, const std::string& name, DeployFunction deploy,
                                     int priority) {
  std::lock_guard lock(mu_);
  AppPlugin plugin{id, name, std::move(deploy), priority};
  auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const AppPlugin& p) { return p.id == id; });
  if (it != plugins_.end()) *it = std::move(plugin);
  else plugins_.push_back(std::move(plugin));
  // A new or replaced plugin can change the rank of detectors that are already registered under
  // its id.
  sort_locked();
}

void PluginRegistry::register_detector(Detector detector, const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  detectors_.emplace_back(std::move(detector), plugin_id);
  sort_locked();
}

std::optional<AppPlugin> PluginRegistry::get_plugin(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& p : plugins_)
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<AppPlugin> PluginRegistry::list_plugins() const {
  std::lock_guard lock(mu_);
  return plugins_;
}

DeployFunction PluginRegistry::get_deploy_function(const std::string& id) const {
  auto p = get_plugin(id);
  return p ? p->deploy : DeployFunction{};
}

Detection PluginRegistry::detect(const std::string& folder) const {
  fs::path f = app_paths::expand_user(folder);
  std::error_code ec;
  if (folder.empty() || !fs::exists(f, ec)) {
    logger()->warn("Folder does not exist: {}", f.string());
    return {};
  }
  std::vector<std::pair<Detector, std::string>> detectors;
  {
    // Detectors run on a copy, outside the lock: they touch the disk, and get_plugin() below takes
    // mu_ itself, so holding it here would deadlock.
    std::lock_guard lock(mu_);
    detectors = detectors_;
  }
  for (const auto& [detector, id] : detectors) {
    bool matched = false;
    try {
      matched = detector(f);
    } catch (const std::exception& e) {
      logger()->warn("Detector error for {}: {}", id, e.what());
      continue;
    }
    if (!matched) continue;
    auto plugin = get_plugin(id);
    std::string name = plugin ? plugin->name : id;
    logger()->info("Detected app type: {} ({})", id, name);
    return {id, name};
  }
  logger()->info("No detector matched for folder: {}", f.string());
  return {};
}

void register_builtin_app_types(PluginRegistry& registry) {
  // Registered first, yet it runs after zom and nodejs, because flask has no plugin and so sorts
  // at 100 behind 10 and 50.
  registry.register_detector(detect_flask, "flask");
  registry.register_plugin("zom", "ZOM Framework", {}, 10);
  registry.register_detector(detect_zom, "zom");
  registry.register_plugin("nodejs", "Node.js", {}, 50);
  registry.register_detector(detect_nodejs, "nodejs");
  registry.register_detector(detect_django, "django");
  registry.register_detector(detect_static_site, "static");
}

PluginRegistry& app_types() {
  // Allocated once and not deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static PluginRegistry* registry = [] {
    auto* r = new PluginRegistry();
    register_builtin_app_types(*r);
    return r;
  }();
  return *registry;
}

Detection detect_app_type(const std::string& folder) { return app_types().detect(folder); }

}  // namespace zom::deploy
