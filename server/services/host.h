// What a context takes from the machine it runs on, in the manner of an `Env`: its clocks, its folders
// (resolved once when the context is made) and the launcher of child processes. The backend's own
// context takes the machine's; a test hands in a clock it moves and folders it owns, so that two
// contexts in one process never share them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "platform/subprocess.h"

namespace zom {

// The backend's folders, resolved once when the context is made (from the environment, else the
// defaults beside the program; base/paths.h names each variable).
struct Paths {
  std::filesystem::path backend_root;     // the program's folder (ZOM_ROOT)
  std::filesystem::path data;             // TESSARYN_DATA_DIR, else <root>/data
  std::filesystem::path deploy_data;      // TESSARYN_DEPLOY_DATA_DIR, else <root>/plugins/deploy_data
  std::filesystem::path app_support;      // TESSARYN_APP_SUPPORT_DIR, else the per-user data folder
  std::filesystem::path config_file;      // ZOM_CONFIG_PATH, else <root>/config.yaml
  std::filesystem::path library;          // OLVANOR_LIBRARY_ROOT, else ~/Olvanor/Library
  std::filesystem::path logs;             // TESSARYN_LOG_DIR, else "logs" in the working folder
  std::filesystem::path golden_core;      // TESSARYN_GOLDEN_CORE_DIR, else <root>/golden-core
  std::filesystem::path iac_templates;    // TESSARYN_IAC_TEMPLATES_DIR, else <root>/iac_templates
  std::filesystem::path factory_library;  // OLVANOR_FACTORY_LIBRARY_ROOT, else in the per-user data folder

  // Every folder from the process environment, now.
  static Paths resolve();
  // The writable folders under `root` (root/data, root/deploy_data, root/app_support, root/library,
  // root/logs, root/factory_library); the program's own (backend_root, config_file, golden_core,
  // iac_templates) as resolve() finds them. Nothing created.
  static Paths under(const std::filesystem::path& root);
};

// Starts child processes (platform/subprocess.h): one object a context holds, so that what it starts
// goes through one place. The machine's launcher forwards to the platform functions unchanged.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual process::RunResult run_to_completion(const process::SpawnSpec& launch, std::chrono::milliseconds limit) const;
  virtual process::RunResult run_by_lines(process::SpawnSpec launch, std::chrono::milliseconds limit,
                                          const std::function<void(const std::string& line)>& on_line) const;
  virtual std::optional<process::ChildProcess> spawn_detached(const process::SpawnSpec& launch,
                                                              std::string* error) const;
  virtual process::WatchResult run_or_leave_running(const process::SpawnSpec& launch,
                                                    std::chrono::milliseconds limit) const;

  static const ProcessLauncher& system();
};

struct Host {
  const Clock* clock = &Clock::system();
  Paths paths = Paths::resolve();
  const ProcessLauncher* launcher = &ProcessLauncher::system();

  // The machine's clocks, folders and launcher.
  static Host machine() { return Host{}; }
};

}  // namespace zom
