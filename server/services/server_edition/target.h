// One target of a remote-install job as every shell step sees it: the job's SSH session, whether the
// login is root (else every step runs through sudo with the sudo password), and the job's log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/remote/ssh_executor.h"

namespace zom::server_edition {

struct StepTarget {
  remote::Session& ssh;
  bool is_root = false;
  std::optional<std::string> sudo_password;
  std::function<void(const std::string&)> append_line;
  // Longest one step may run (REMOTE_INSTALL_STEP_TIMEOUT_SECONDS, see step_time_limit); none: the SSH
  // layer's command limit.
  std::optional<std::chrono::seconds> time_limit;

  // Runs a step (as root through sudo unless the login is root) within the time limit. Never throws.
  remote::CommandResult run(const remote::Command& command) const;
  void append(const std::string& line) const {
    if (append_line) append_line(line);
  }
};

// The lines of a step's output (without their line feeds).
std::vector<std::string> output_lines(const std::string& text);

}  // namespace zom::server_edition
