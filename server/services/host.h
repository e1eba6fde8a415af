// What a context takes from the machine it runs on, in the manner of an `Env`: its clocks, its folders
// (resolved once when the context is made), the launcher of child processes, the key source of the
// stored secrets and the SSH settings (host keys and time limits, read once with the folders). The
// backend's own context takes the machine's; a test hands in a clock it moves, folders it owns, a key
// and SSH settings of its own, so that two contexts in one process never share them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/paths.h"
#include "lockwyn/lockwyn.h"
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
  // The key that seals and opens the stored secrets: TESSARYN_SECRETS_KEY (the desktop shell hands it
  // to the backend) as it is when the Host is made, else profiles/tessaryn-secrets.key in the
  // deploy-data folder above. A test hands in `lockwyn::Keyring::with_key(key, paths.deploy_data)`.
  lockwyn::Keyring keyring = lockwyn::Keyring::from_environment(paths.deploy_data);
  // The settings every SSH session of the context is opened with (s.remote), from the environment and
  // the configuration file of `paths`.
  remote::SshSettings ssh = remote::read_ssh_settings(paths.config_file);

  // The machine's clocks, folders, launcher, key source and SSH settings.
  static Host machine() { return Host{}; }

  // This host with `key` handed in as the secrets key (its profiles folder in these folders), whatever
  // the environment holds: `Host{.paths = Paths::under(dir)}.with_key(key)`.
  Host with_key(std::string_view key) const {
    Host host = *this;
    host.keyring = lockwyn::Keyring::with_key(key, paths.deploy_data);
    return host;
  }
};

}  // namespace zom
