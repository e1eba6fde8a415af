// Which kind of app a local project folder holds, and which engine deploys it: the app-type registry.
//
// Plugins are registered by id with a display name, an optional deploy function and a priority
// (lower runs first, default 100); detectors look at a folder and are tried in the order of their
// plugin's priority, a stable order, so detectors of equal priority keep their registration order.
// A context's registry (Services::app_types) holds the built-ins from the start (detection order: zom,
// nodejs, flask, django, static); project plugin libraries add theirs through AppTypes::discover().
//
//   auto app = s.app_types.detect(project_folder, s.paths.home);   // {"nodejs", "Node.js"}, or none
//   if (!app) ... "Could not detect application type"
//   else if (auto deploy = s.app_types.get_deploy_function(app->id)) r = deploy({job_session, options, &job, s.env});
//   else ... "Deployment for '<name>' not yet implemented"
//
// Every engine, built-in or from a plugin, keeps the contract of engine.h and is registered the same
// way: "zom" (the framework engine) and "nodejs" (the Node.js engine) are plugins like any other.
//
// A project plugin library (project_plugins/<name>.so beside the program) may export
//   extern "C" void tessaryn_deploy_plugin_register(zom::deploy::AppTypeRegistry* registry);
// which calls register_plugin / register_detector on the registry it is given (both virtual, so a
// plugin needs no symbol of the program).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "services/deploy/engine.h"

namespace zom::deploy {

// Looks at a project folder (which exists); true when the folder holds that kind of app. May throw:
// a throwing detector is logged and skipped.
using Detector = std::function<bool(const std::filesystem::path&)>;

inline constexpr int kDefaultPluginPriority = 100;

struct AppPlugin {
  std::string id;
  std::string name;          // display name
  DeployFunction deploy;     // empty: no engine of its own
  std::string options_type;  // name of the option record it reads (informational; may be empty)
  int priority = kDefaultPluginPriority;
};

struct DetectedApp {
  std::string id;
  std::string name;  // the registered plugin's name, else the id
};

class AppTypeRegistry {
 public:
  AppTypeRegistry() = default;
  virtual ~AppTypeRegistry() = default;
  AppTypeRegistry(const AppTypeRegistry&) = delete;
  AppTypeRegistry& operator=(const AppTypeRegistry&) = delete;

  // Adds the plugin, or replaces the record of that id (which keeps its place in the registration
  // order); the detectors are sorted again by the new priorities.
  virtual void register_plugin(AppPlugin plugin);
  // Appends the pair and sorts the detectors again (stable) by their plugin's priority (100 without one).
  virtual void register_detector(Detector detector, std::string plugin_id);

  std::optional<AppPlugin> get_plugin(const std::string& id) const;
  std::vector<AppPlugin> list_plugins() const;  // registration order
  DeployFunction get_deploy_function(const std::string& id) const;
  // The plugin ids of the detectors, in detection order.
  std::vector<std::string> detector_order() const;

  // A leading "~" is expanded. A missing folder logs "Folder does not exist: F"; a throwing detector
  // logs "Detector error for ID: E" and is skipped; the first detector that answers true decides
  // ("Detected app type: ID (NAME)"); none: "No detector matched for folder: F".
  std::optional<DetectedApp> detect(const std::string& folder, const std::filesystem::path& home) const;

 private:
  struct DetectorEntry {
    Detector detector;
    std::string plugin_id;
  };
  int priority_of(const std::string& id) const;  // caller holds the lock
  void sort_detectors();                         // caller holds the lock

  mutable std::shared_mutex mutex_;
  std::vector<AppPlugin> plugins_;
  std::vector<DetectorEntry> detectors_;
};

// The built-in detectors (F the folder; "has": the path exists, file or folder).
bool detect_zom(const std::filesystem::path& folder);     // F has server/zom
bool detect_nodejs(const std::filesystem::path& folder);  // F has package.json and not server/zom
bool detect_flask(const std::filesystem::path& folder);   // F has app.py or application.py, and requirements.txt
// F has manage.py, and settings.py, project/settings.py or a requirements.txt naming django (any case)
bool detect_django(const std::filesystem::path& folder);
// F has index.html, public/index.html or dist, and neither package.json nor requirements.txt
bool detect_static_site(const std::filesystem::path& folder);

// Fills a registry with the built-ins, in this order: the detector for flask, the plugin zom
// ("ZOM Framework", priority 10, perform_deploy), its detector, the plugin nodejs ("Node.js",
// priority 50, perform_nodejs_deploy), its detector, the detectors for django and static.
void register_builtins(AppTypeRegistry& registry);

// The export a project plugin library may offer for the registry (project_plugins::kDeployEntry).
using DeployPluginRegisterFn = void (*)(AppTypeRegistry*);

// Offers `registry` to every project plugin library under {backend_root}/project_plugins that exports
// kDeployPluginEntry (the libraries the module loader finds, in the same order and with the same
// skipped names). A library that cannot be loaded or whose registration throws is logged as
// "Failed to load plugin NAME: E" and skipped. Answers the names of the libraries that registered.
std::vector<std::string> discover_plugins(AppTypeRegistry& registry, const std::filesystem::path& backend_root);

// One context's registry (Services::app_types): the built-ins from the start, and the project plugins'
// once discover() ran. It lives as long as its context; a plugin must not keep the pointer it was
// given beyond its registration.
class AppTypes : public AppTypeRegistry {
 public:
  AppTypes() { register_builtins(*this); }

  // discover_plugins into this registry, once (later calls do nothing); called when the deploy routes
  // are added.
  void discover(const std::filesystem::path& backend_root);

 private:
  std::once_flag discovered_;
};

}  // namespace zom::deploy
