/*
 * Works out what kind of app a folder holds and supplies the function that deploys it. The
 * registry keeps plugins and detectors in two lists joined only by the plugin id; detect tries the
 * detectors in priority order and the first match wins. register_builtins adds the types known
 * here, and discovery lets libraries under the backend root register more through an entry
 * function. One shared mutex guards both lists, but detectors and library entries are called
 * without it.
 */
#include "services/deploy/app_types.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/deploy/framework_engine.h"
#include "services/deploy/nodejs_engine.h"
#include "services/project_plugins/libraries.h"

namespace zom::deploy {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("zom.deploy"); }

// With the error_code form a path that cannot be examined counts as absent instead of throwing.
// Folders count as well as files.
bool has(const fs::path& folder, const char* relative) {
  std::error_code ec;
  return fs::exists(folder / relative, ec);
}

}  // namespace

// ---- Registry -----------------------------------------------------------------------------------

int AppTypeRegistry::priority_of(const std::string& id) const {
  // Reads plugins_ without locking, because the callers already hold mutex_, which must not be
  // locked twice by one thread. An id with no plugin gets the default priority.
  for (const auto& p : plugins_) {
    if (p.id == id) return p.priority;
  }
  return kDefaultPluginPriority;
}

void AppTypeRegistry::sort_detectors() {
  // Lower numbers come first, so zom (10) is tried before nodejs (50). The stable sort keeps
  // detectors of equal priority in the order they were registered.
  std::stable_sort(detectors_.begin(), detectors_.end(), [this](const DetectorEntry& a, const DetectorEntry& b) {
    return priority_of(a.plugin_id) < priority_of(b.plugin_id);
  });
}

void AppTypeRegistry::register_plugin(AppPlugin plugin) {
  std::unique_lock lock(mutex_);
  auto same = std::find_if(plugins_.begin(), plugins_.end(), [&](const AppPlugin& p) { return p.id == plugin.id; });
  // A plugin with a known id replaces the old one in its place. The sort is needed either way,
  // since the new priority may move detectors registered earlier under that id.
  if (same != plugins_.end()) {
    *same = std::move(plugin);
  } else {
    plugins_.push_back(std::move(plugin));
  }
  sort_detectors();
}

void AppTypeRegistry::register_detector(Detector detector, std::string plugin_id) {
  std::unique_lock lock(mutex_);
  // Detectors are not matched by id, so registering a second one for the same plugin adds to the
  // first.
  detectors_.push_back({std::move(detector), std::move(plugin_id)});
  sort_detectors();
}

std::optional<AppPlugin> AppTypeRegistry::get_plugin(const std::string& id) const {
  std::shared_lock lock(mutex_);
  for (const auto& p : plugins_) {
    // Returns a copy, which stays valid after the lock is released even if the plugin is replaced
    // meanwhile.
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::vector<AppPlugin> AppTypeRegistry::list_plugins() const {
  std::shared_lock lock(mutex_);
  return plugins_;
}

DeployFunction AppTypeRegistry::get_deploy_function(const std::string& id) const {
  std::shared_lock lock(mutex_);
  for (const auto& p : plugins_) {
    if (p.id == id) return p.deploy;
  }
  // An unknown id gives an empty function, so test the result before calling it.
  return {};
}

std::vector<std::string> AppTypeRegistry::detector_order() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : detectors_) out.push_back(d.plugin_id);
  return out;
}

std::optional<DetectedApp> AppTypeRegistry::detect(const std::string& folder, const fs::path& home) const {
  fs::path path = app_paths::expand_user(folder, home);
  std::error_code ec;
  if (folder.empty() || !fs::exists(path, ec)) {
    logger()->warn("Folder does not exist: {}", path.string());
    return std::nullopt;
  }
  std::vector<DetectorEntry> detectors;
  {
    std::shared_lock lock(mutex_);
    detectors = detectors_;
  }
  // The detectors run without the lock: they read the disk, and one may be slow.
  for (const auto& d : detectors) {
    bool match = false;
    try {
      // An empty detector counts as no match; calling it would throw.
      match = d.detector && d.detector(path);
    } catch (const std::exception& e) {
      logger()->warn("Detector error for {}: {}", d.plugin_id, e.what());
      // A detector that throws is skipped, and the ones after it still get their turn.
      continue;
    } catch (...) {
      logger()->warn("Detector error for {}: unknown error", d.plugin_id);
      continue;
    }
    if (!match) continue;
    // get_plugin takes the lock itself, one more reason not to hold it in this loop. Without a
    // plugin the id doubles as the name, so a flask match may be reported as "flask".
    std::optional<AppPlugin> plugin = get_plugin(d.plugin_id);
    DetectedApp app{d.plugin_id, plugin ? plugin->name : d.plugin_id};
    logger()->info("Detected app type: {} ({})", app.id, app.name);
    return app;
  }
  logger()->info("No detector matched for folder: {}", path.string());
  return std::nullopt;
}

// ---- Built-in detectors -------------------------------------------------------------------------

bool detect_zom(const fs::path& f) { return has(f, "server/zom"); }

// Excluding server/zom here keeps the two types apart whatever order the detectors run in.
bool detect_nodejs(const fs::path& f) { return has(f, "package.json") && !has(f, "server/zom"); }

bool detect_flask(const fs::path& f) {
  return (has(f, "app.py") || has(f, "application.py")) && has(f, "requirements.txt");
}

// manage.py is required but not enough. A settings.py in either place settles it; otherwise
// requirements.txt must mention django in any letter case, as "Django==4.2" does. A missing,
// unreadable or empty file means no match.
bool detect_django(const fs::path& f) {
  if (!has(f, "manage.py")) return false;
  if (has(f, "settings.py") || has(f, "project/settings.py")) return true;
  std::ifstream in(f / "requirements.txt", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  return str::lower(text.str()).find("django") != std::string::npos;
}

// Either package file rules a folder out, so a Node.js project with a built dist folder is not
// taken for a static site.
bool detect_static_site(const fs::path& f) {
  bool page = has(f, "index.html") || has(f, "public/index.html") || has(f, "dist");
  return page && !has(f, "package.json") && !has(f, "requirements.txt");
}

// The order of the calls matters: flask, django and static get no plugin here, so they share the
// default priority and are tried in this order. Of those three, flask wins for a folder with
// app.py, manage.py and a requirements.txt naming django.
void register_builtins(AppTypeRegistry& r) {
  r.register_detector(detect_flask, "flask");
  r.register_plugin({.id = "zom",
                     .name = "ZOM Framework",
                     .deploy =
                         [](const EngineArgs& a) {
                           EngineParams params;
                           params.env = a.env;
                           params.folders = a.folders;
                           params.projects = a.projects;
                           params.mcp_proxy = a.mcp_proxy;
                           // Set only when the caller gives one, so that an empty launcher does
                           // not overwrite the default in EngineParams.
                           if (a.launcher) params.launcher = a.launcher;
                           return perform_deploy(a.remote, a.options, a.job, params);
                         },
                     .options_type = "DeployOptions",
                     .priority = 10});
  r.register_detector(detect_zom, "zom");
  r.register_plugin({.id = "nodejs",
                     .name = "Node.js",
                     .deploy =
                         [](const EngineArgs& a) {
                           NodeEngineParams params;
                           params.temp = a.folders.temp;
                           return perform_nodejs_deploy(a.remote, a.options, a.job, params);
                         },
                     .options_type = "DeployOptions",
                     .priority = 50});
  r.register_detector(detect_nodejs, "nodejs");
  r.register_detector(detect_django, "django");
  r.register_detector(detect_static_site, "static");
}

// ---- Discovery ----------------------------------------------------------------------------------

std::vector<std::string> discover_plugins(AppTypeRegistry& target, const fs::path& backend_root) {
  std::vector<std::string> registered;
  for (const auto& lib : project_plugins::list_libraries(backend_root)) {
    std::string error;
    void* entry = project_plugins::open_entry(lib, project_plugins::kDeployEntry, &error);
    if (!entry) {
      // A feature-module library without deploy plugins is not an error here.
      if (project_plugins::open_entry(lib, project_plugins::kFeatureEntry, nullptr)) continue;
      logger()->warn("Failed to load plugin {}: {}", lib.name, error);
      continue;
    }
    try {
      // The cast is unchecked, so the library must export exactly this signature. The entry
      // registers through the target, whose methods take the lock, so it must not be held here.
      reinterpret_cast<DeployPluginRegisterFn>(entry)(&target);
      // Reached only when the entry returns normally. If it throws partway, what it had already
      // registered stays in the target but the library is not listed.
      registered.push_back(lib.name);
    } catch (const std::exception& e) {
      logger()->warn("Failed to load plugin {}: {}", lib.name, e.what());
    } catch (...) {
      logger()->warn("Failed to load plugin {}: unknown error", lib.name);
    }
  }
  return registered;
}

void AppTypes::discover(const fs::path& backend_root) {
  // Runs once: later calls do nothing, even with another backend_root, and concurrent callers wait
  // for the first to finish. If discovery throws, the next call tries again.
  std::call_once(discovered_, [&] { discover_plugins(*this, backend_root); });
}

}  // namespace zom::deploy
