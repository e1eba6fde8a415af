#include "services/host.h"

namespace zom {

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
