/*
 * Puts a launcher's own variable list into a launch before handing it to the process functions. A
 * launcher without a list passes the launch on as it came. Program lookup and child start read the
 * same base, so both see one PATH.
 */
#include "services/host.h"

namespace zom {

// The list is set even when `base` is empty, so an empty map gives children an empty base, not
// this process's environment.
ProcessLauncher::ProcessLauncher(const std::map<std::string, std::string>& base)
    : base_(process::EnvironmentEntries{}) {
  // {"SIDE", "a"} becomes the entry "SIDE=a".
  for (const auto& [name, value] : base) base_->push_back(name + "=" + value);
}

process::EnvironmentEntries ProcessLauncher::base_environment() const {
  return base_ ? *base_ : process::own_environment();
}

std::optional<std::filesystem::path> ProcessLauncher::find_program(const std::string& program) const {
  return process::find_program(program, base_environment());
}

// Works on its own copy, so one spec can be started by several launchers.
process::SpawnSpec ProcessLauncher::from_base(process::SpawnSpec launch) const {
  if (base_) launch.base_env = *base_;
  return launch;
}

process::RunResult ProcessLauncher::run_to_completion(const process::SpawnSpec& launch,
                                                      std::chrono::milliseconds limit) const {
  // Without a list there is nothing to change, so the spec is not copied.
  if (!base_) return process::run_to_completion(launch, limit);
  return process::run_to_completion(from_base(launch), limit);
}

process::RunResult ProcessLauncher::run_by_lines(process::SpawnSpec launch, std::chrono::milliseconds limit,
                                                 const std::function<void(const std::string& line)>& on_line) const {
  return process::run_by_lines(from_base(std::move(launch)), limit, on_line);
}

std::optional<process::ChildProcess> ProcessLauncher::spawn_detached(const process::SpawnSpec& launch,
                                                                     std::string* error) const {
  if (!base_) return process::spawn_detached(launch, error);
  return process::spawn_detached(from_base(launch), error);
}

process::WatchResult ProcessLauncher::run_or_leave_running(const process::SpawnSpec& launch,
                                                           std::chrono::milliseconds limit) const {
  if (!base_) return process::run_or_leave_running(launch, limit);
  return process::run_or_leave_running(from_base(launch), limit);
}

const ProcessLauncher& ProcessLauncher::system() {
  // Built once, on first use, and kept until exit, so a Host can hold its address.
  static const ProcessLauncher launcher;
  return launcher;
}

}  // namespace zom
