// The backend's routes about itself: welcome, health, metrics, version, database status and backup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "services/feature_module.h"

namespace zom::system {

// The module: /, /health, /metrics and /api/system/*.
FeatureModule module();

// The running product's version: TESSARYN_APP_VERSION, the version files, platform.version, "1.2.0".
std::string get_platform_version();
// TESSARYN_BUILD_ID, GIT_COMMIT, or the commit of BUILD_INFO.json ("-dirty" appended); computed once.
std::optional<std::string> get_build_id();

// The repository root of a source tree (two levels above the backend root, which is <repo>/<build>/bin).
std::filesystem::path repository_root();

}  // namespace zom::system
