// Which kind of app a project folder holds, and which engine deploys it: one registry of deploy
// plugins (id, display name, optional deploy function, priority) and of detectors that look at a folder.
//
//   auto [id, name] = detect_app_type("~/Projects/shop");   // {"zom", "ZOM Framework"}, or none
//   if (DeployFunction f = app_types().get_deploy_function("nodejs")) f(creds, options, &job);
//
// Built in, in detection order: "zom" (the folder has server/zom; priority 10), "nodejs" (package.json
// without server/zom; 50), then "flask", "django" and "static" (priority 100, no plugin: their name is
// their id). Detectors run in the order of their plugin's priority, those of equal priority in the
// order they were registered. The framework engine deploys "zom" (the job flow calls it directly); an
// engine registers itself with register_plugin; other ids are not deployable.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/deploy/framework_engine.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// What an engine answers: {status "ok", log, health_check_failed} or {status "error", log, error}.
using EngineResult = FrameworkDeployResult;
// An engine: deploys with the credentials and options, writing its steps into the job's record.
using DeployFunction =
    std::function<EngineResult(const remote::SSHCredentials&, const deploy_kit::DeployOptions&, jobs::Job*)>;
// True when the folder holds that kind of app.
using Detector = std::function<bool(const std::filesystem::path&)>;

struct AppPlugin {
  std::string id;
  std::string name;
  DeployFunction deploy;  // empty: no deploy function
  int priority = 100;     // lower runs first
};

struct Detection {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

class PluginRegistry {
 public:
  PluginRegistry() = default;
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Adds or replaces the plugin of that id (a replaced one keeps its place) and re-sorts the detectors.
  void register_plugin(const std::string& id, const std::string& name, DeployFunction deploy = {}, int priority = 100);
  // Appends the detector and re-sorts by the current priorities (stable).
  void register_detector(Detector detector, const std::string& plugin_id);

  std::optional<AppPlugin> get_plugin(const std::string& id) const;
  std::vector<AppPlugin> list_plugins() const;
  DeployFunction get_deploy_function(const std::string& id) const;

  // "~" expanded. A folder that does not exist, or that no detector takes, answers none (logged); a
  // detector that throws is logged and skipped.
  Detection detect(const std::string& folder) const;

 private:
  int priority_locked(const std::string& id) const;
  void sort_locked();

  mutable std::mutex mu_;
  std::vector<AppPlugin> plugins_;
  std::vector<std::pair<Detector, std::string>> detectors_;
};

// Registers the built-in plugins and detectors into a registry (the process's registry has them).
void register_builtin_app_types(PluginRegistry& registry);

// The process's registry, filled with the built-ins on first use.
PluginRegistry& app_types();

// app_types().detect(folder)
Detection detect_app_type(const std::string& folder);

}  // namespace zom::deploy
