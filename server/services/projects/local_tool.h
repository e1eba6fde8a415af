// A program the backend runs for a project on its own machine (a folder picker, the golden-core sync
// script, the scaffold's database child, the Firebase tool, a launcher).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/instance_mode.h"
#include "platform/subprocess.h"
#include "services/host.h"

namespace zom {
struct Environment;
}

namespace zom::projects {

// Fixed argv, no backend secrets (the launcher's rule), empty standard input, both outputs
// captured (at most 1 MiB each), a process group of its own (a time limit ends all it started), and
// umask 022: what it writes into the project others may read.
process::SpawnSpec local_tool(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = std::nullopt);

// The one folder opener: opens `folder` in this machine's file manager (`xdg-open` started by
// `launcher`, the context's, and found on its PATH; standard streams empty, a process group of its
// own) and does not wait for it. A self-hosted server has no desktop of its caller's: nothing runs
// there. Answers why the opener could not be started.
std::optional<std::string> open_in_file_manager(const ProcessLauncher& launcher, const auth::InstanceMode& mode,
                                                const std::filesystem::path& folder);

}  // namespace zom::projects
