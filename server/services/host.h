// What a context takes from the machine it runs on, in the manner of an `Env`: its clocks, its folders
// (resolved once when the context is made), the launcher of child processes and the SSH settings (host
// keys and time limits, read once with the folders). The backend's own context takes the machine's; a
// test hands in a clock it moves, folders it owns and SSH settings of its own, so that two contexts in
// one process never share them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/paths.h"
#include "platform/subprocess.h"
#include "services/remote/ssh_settings.h"

namespace zom {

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
  // The settings every SSH session of the context is opened with (s.remote), from the environment and
  // the configuration file of `paths`.
  remote::SshSettings ssh = remote::read_ssh_settings(paths.config_file);

  // The machine's clocks, folders, launcher and SSH settings.
  static Host machine() { return Host{}; }
};

}  // namespace zom
