// What a context takes from the machine it runs on, in the manner of an `Env`: its clocks, its folders
// (resolved once when the context is made), the launcher of child processes, the key source of the
// stored secrets and the SSH settings (host keys and time limits, read once with the folders). The
// backend's own context takes the machine's; a test hands in a clock it moves, folders it owns, a key
// and SSH settings of its own, so that two contexts in one process never share them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
// goes through one place. It holds the environment its children start from: the machine's launcher
// (`system()`) this process's own as it is at each launch; one made from a list of variables (a test,
// two contexts side by side) those instead, and it looks programs up on their PATH. The launch's own
// rules (the secrets kept out, drop_env, keep_only_env, extra_env) apply on top either way.
class ProcessLauncher {
 public:
  // This process's environment, as it is at each launch.
  ProcessLauncher() = default;
  // Children start from `base` ("NAME" -> value) and programs are looked up on its PATH.
  explicit ProcessLauncher(const std::map<std::string, std::string>& base);
  ProcessLauncher(const ProcessLauncher&) = default;
  ProcessLauncher& operator=(const ProcessLauncher&) = default;
  virtual ~ProcessLauncher() = default;

  // The environment a child starts from, before the launch's rules.
  process::EnvironmentEntries base_environment() const;
  // The file a child started by this launcher runs for `program` (a bare name looked up on the base
  // environment's PATH, a name with a "/" as it is), or nothing when there is none.
  std::optional<std::filesystem::path> find_program(const std::string& program) const;

  virtual process::RunResult run_to_completion(const process::SpawnSpec& launch, std::chrono::milliseconds limit) const;
  virtual process::RunResult run_by_lines(process::SpawnSpec launch, std::chrono::milliseconds limit,
                                          const std::function<void(const std::string& line)>& on_line) const;
  virtual std::optional<process::ChildProcess> spawn_detached(const process::SpawnSpec& launch,
                                                              std::string* error) const;
  virtual process::WatchResult run_or_leave_running(const process::SpawnSpec& launch,
                                                    std::chrono::milliseconds limit) const;

  static const ProcessLauncher& system();

 private:
  // `launch` with this launcher's base environment; unchanged for the machine's.
  process::SpawnSpec from_base(process::SpawnSpec launch) const;

  std::optional<process::EnvironmentEntries> base_;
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
