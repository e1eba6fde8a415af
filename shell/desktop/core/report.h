// Where the shell's diagnostics go: one line each, on standard error unless a test catches them.
#pragma once

#include <functional>
#include <string>

namespace tessaryn::shell {

using Reporter = std::function<void(const std::string& line)>;

// Writes `line` and a line feed to standard error in one call, so lines of threads never mix.
void report_to_stderr(const std::string& line);

}  // namespace tessaryn::shell
