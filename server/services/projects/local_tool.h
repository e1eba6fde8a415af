// A program the backend runs for a project on its own machine (a folder picker, the golden-core sync
// script, the scaffold's database child, the Firebase tool, a launcher).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace zom::projects {

// Fixed argv, no backend secrets (secret_env::present_names()), empty standard input, both outputs
// captured (at most 1 MiB each), a process group of its own (a time limit ends all it started), and
// umask 022: what it writes into the project others may read.
process::SpawnSpec local_tool(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = std::nullopt);

}  // namespace zom::projects
