// What this build is: the product version, the build id, and the version files they come from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"

namespace zom::version {

// The running product's version: `from_environment` (TESSARYN_APP_VERSION), the version files (VERSION beside the
// backend, notes/version.md and VERSION of the repository), platform.version of the configuration
// file, and last the version this build was made as (the repository's VERSION at build time).
std::string get_platform_version(const Paths& folders, const std::string& from_environment);
// `from_environment` (TESSARYN_BUILD_ID, else GIT_COMMIT), or the commit of BUILD_INFO.json beside
// the backend ("-dirty" appended); computed once, by the first call.
std::optional<std::string> get_build_id(const std::filesystem::path& backend_root, const std::string& from_environment);

// The repository root of a source tree (two levels above the backend root, which is <repo>/<build>/bin).
std::filesystem::path repository_root(const std::filesystem::path& backend_root);

// The whole text of a file; nullopt when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& p);
// The lines of a version file without its leading front-matter block ("---" ... "---").
std::vector<std::string> body_lines(const std::string& text);

}  // namespace zom::version
