// Obtaining the backend once per program start: reuse a healthy backend of this version named by
// the port file, or stop stale ones and start `tessaryn-backend` as a child on a free loopback port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/legacy_folders.h"
#include "core/report.h"
#include "platform/subprocess.h"

namespace tessaryn::shell {

using zom::process::ChildProcess;
using zom::process::run_to_completion;
using zom::process::RunResult;
using zom::process::spawn_detached;
using zom::process::SpawnSpec;

// What a start depends on, so that tests can point it at their own folders.
struct LaunchContext {
  std::filesystem::path program;                  // the running shell program
  std::optional<std::filesystem::path> data_dir;  // the application data folder; none when unresolvable
  Reporter report = report_to_stderr;
  HealthPollOptions health_poll;  // the bundle layout's background poll
};

// The context of the real program: /proc/self/exe and the per-user data folder.
LaunchContext default_launch_context();

struct BackendStart {
  bool ok = false;
  std::string error;                  // when !ok: the text printed after "Tessaryn backend startup deferred: "
  std::optional<ChildProcess> child;  // absent when a running backend was reused
  std::uint16_t port = 0;
};

BackendStart start_backend_if_needed(const LaunchContext& context);

// The child's environment additions in the bundle layout (the shell's own variables come on top).
std::map<std::string, std::string> bundle_backend_environment(const std::filesystem::path& data_root,
                                                              const std::filesystem::path& db_file, std::uint16_t port,
                                                              const std::optional<std::string>& secrets_key);

}  // namespace tessaryn::shell
