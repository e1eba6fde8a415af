#include "services/host.h"

#include "base/paths.h"

namespace zom {

Paths Paths::resolve() {
  return Paths{.backend_root = paths::backend_root(),
               .data = paths::data_dir(),
               .deploy_data = paths::deploy_data_dir(),
               .app_support = paths::app_support_dir(),
               .config_file = paths::config_path(),
               .library = paths::library_root(),
               .logs = paths::log_dir(),
               .golden_core = paths::golden_core_dir(),
               .iac_templates = paths::iac_templates_dir(),
               .factory_library = paths::factory_library_root()};
}

Paths Paths::under(const std::filesystem::path& root) {
  Paths p = resolve();
  p.data = root / "data";
  p.deploy_data = root / "deploy_data";
  p.app_support = root / "app_support";
  p.library = root / "library";
  p.logs = root / "logs";
  p.factory_library = root / "factory_library";
  return p;
}

process::RunResult ProcessLauncher::run_to_completion(const process::SpawnSpec& launch,
                                                      std::chrono::milliseconds limit) const {
  return process::run_to_completion(launch, limit);
}

process::RunResult ProcessLauncher::run_by_lines(process::SpawnSpec launch, std::chrono::milliseconds limit,
                                                 const std::function<void(const std::string& line)>& on_line) const {
  return process::run_by_lines(std::move(launch), limit, on_line);
}

std::optional<process::ChildProcess> ProcessLauncher::spawn_detached(const process::SpawnSpec& launch,
                                                                     std::string* error) const {
  return process::spawn_detached(launch, error);
}

process::WatchResult ProcessLauncher::run_or_leave_running(const process::SpawnSpec& launch,
                                                           std::chrono::milliseconds limit) const {
  return process::run_or_leave_running(launch, limit);
}

const ProcessLauncher& ProcessLauncher::system() {
  static const ProcessLauncher launcher;
  return launcher;
}

}  // namespace zom
