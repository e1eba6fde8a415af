// The backend's command line: --port N, --help, --version. Everything else is refused before
// anything starts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/environment.h"  // parse_port

namespace zom {

struct CommandLine {
  enum class Action { kServe, kHelp, kVersion };
  Action action = Action::kServe;
  std::optional<int> port;  // --port N / --port=N
};

struct CommandLineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads argv; throws CommandLineError with a one-line message for an unknown option, a stray
// argument, a missing value or a port that is not a whole number from 0 to 65535.
CommandLine parse_command_line(int argc, char** argv);

// The --help text.
std::string usage_text();

}  // namespace zom
