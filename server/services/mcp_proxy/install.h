// The MCP proxy script (`mcp_proxy.py`, shipped beside the backend) kept current in the per-user
// app-support folder, and the command that agent configuration files write to launch it. Agent
// platforms start that command and speak MCP over its standard input and output; the script forwards
// each message to this backend's `/mcp` at the port the desktop program records in `.backend-port`
// of the same folder. Nothing here throws: every failure ends in "nothing" with a warning logged, and
// callers then write the plain HTTP address of `/mcp` instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "services/host.h"

namespace zom::mcp_proxy {

inline constexpr const char* kProxyFileName = "mcp_proxy.py";

// The shipped script: TESSARYN_MCP_PROXY_SOURCE (env.mcp_proxy_source, "~" expanded to folders.home)
// when set, else mcp_proxy.py in the backend's root folder (folders.backend_root); the first
// candidate that is a regular file, or nothing.
std::optional<std::filesystem::path> source_path(const Environment& env, const Paths& folders);

// mcp_proxy.py in the app-support folder `app_support` (which may not exist yet): the path every
// configuration names.
std::filesystem::path installed_path(const std::filesystem::path& app_support);

// Copies the shipped script over the installed one when that is missing or differs (a unique
// temporary file renamed into place, so a reader never sees half a script; an unchanged file keeps
// its modification time) and adds the owner's read and execute bits. Gives the installed path, or
// nothing when there is no source or the copy fails. `folders`: the backend's root and app-support folders.
std::optional<std::filesystem::path> ensure_installed(const Environment& env, const Paths& folders);

// How interpreters are tried. The defaults are the product's; tests shorten the limit and replace the
// fixed list.
struct ProbeOptions {
  // One candidate's run of `-c "import json, urllib.request"`; longer counts as "does not run".
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
  // Offered after TESSARYN_MCP_PROXY_PYTHON and ahead of the search path: the chosen path is written
  // into project files, so a stable system path wins over whatever PATH finds first.
  std::vector<std::string> fixed_paths{"/usr/bin/python3"};
};

// The candidates, best first, without duplicates or empty values: TESSARYN_MCP_PROXY_PYTHON
// (env.mcp_proxy_python), the fixed paths, the first `python3` on the PATH of `launcher`'s children. The
// backend's own program is never among them.
std::vector<std::string> interpreter_candidates(const ProcessLauncher& launcher, const Environment& env,
                                                const ProbeOptions& options = {});

// The first candidate that runs (exit 0 within the limit), or nothing.
// Each is run by `launcher`.
std::optional<std::string> python_interpreter(const ProcessLauncher& launcher, const Environment& env,
                                              const ProbeOptions& options = {});

// The launch command: {interpreter, installed path} (the interpreter is the command, the path its one
// argument), or nothing when the script cannot be installed or no interpreter runs. One context's
// (Services::mcp_proxy) computes it once, "nothing" included; `refresh` computes it again. `folders`:
// the context's (the app-support folder the script is installed into).
class LaunchCommand {
 public:
  // Interpreters are looked up and tried by `launcher` (the context's).
  explicit LaunchCommand(const ProcessLauncher& launcher = ProcessLauncher::system()) : launcher_(launcher) {}
  std::optional<std::vector<std::string>> get(const Environment& env, const Paths& folders, bool refresh = false,
                                              const ProbeOptions& options = {});

 private:
  // Not held while the command is built: a probe may take seconds, and a concurrent first caller
  // only repeats it, with the same result.
  const ProcessLauncher& launcher_;
  std::mutex mu_;
  bool computed_ = false;
  std::optional<std::vector<std::string>> value_;
};

}  // namespace zom::mcp_proxy
