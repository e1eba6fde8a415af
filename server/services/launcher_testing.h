// Launchers for tests: children start from this process's environment with a test's changes on top,
// so that a test hands the variables and PATH it wants to the code it starts children for (a Host's
// `launcher`, an argument) and never changes the process environment other tests and contexts share.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "services/host.h"

namespace zom::launcher_testing {

// This process's environment now, as variables; `changes` on top (a name without a value is left out).
inline std::map<std::string, std::string> own_environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (const std::string& entry : process::own_environment()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  return vars;
}

// A launcher whose children start from this process's environment with `changes` on top.
inline ProcessLauncher launcher_with(const std::map<std::string, std::optional<std::string>>& changes) {
  return ProcessLauncher(own_environment_with(changes));
}

}  // namespace zom::launcher_testing
