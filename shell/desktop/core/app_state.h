// AppState: the shell's state for the life of the program, the backend child it started and the port.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/subprocess.h"

namespace tessaryn::shell {

using zom::process::ChildProcess;
using zom::process::run_to_completion;
using zom::process::RunResult;
using zom::process::spawn_detached;
using zom::process::SpawnSpec;

class AppState {
 public:
  AppState(std::optional<ChildProcess> child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  // Kills the backend child this shell started (SIGKILL, not waited for); a reused backend has no
  // child here and keeps running.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // 0 when no backend could be reused or started.
  std::uint16_t port() const { return port_; }
  std::optional<pid_t> child_pid() const;

 private:
  mutable std::mutex mu_;
  std::optional<ChildProcess> child_;
  const std::uint16_t port_;
};

}  // namespace tessaryn::shell
