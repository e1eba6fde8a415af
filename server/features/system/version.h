// What this build is: the product version, the build id, and the version files they come from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zom::system {

// The running product's version: TESSARYN_APP_VERSION, the version files, platform.version, "1.2.0".
std::string get_platform_version();
// TESSARYN_BUILD_ID, GIT_COMMIT, or the commit of BUILD_INFO.json ("-dirty" appended); computed once.
std::optional<std::string> get_build_id();

// The repository root of a source tree (two levels above the backend root, which is <repo>/<build>/bin).
std::filesystem::path repository_root();

// The whole text of a file; nullopt when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& p);
// The lines of a version file without its leading front-matter block ("---" ... "---").
std::vector<std::string> body_lines(const std::string& text);

}  // namespace zom::system
