// Read-only probes of a target: what it is and who we are on it, what kind of app a folder holds.
#pragma once

#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// uname -a && whoami
Command test_connection();

// The last line printed by detect_app_layout: without it the command did not run to its end.
inline constexpr const char* kDetectDoneMarker = "__TESSARYN_DETECT_DONE__";
// Remote app-type detection of a project folder: prints "server_zom" when <folder>/server/zom is a
// folder, "package_json" when <folder>/package.json is a file, and the marker line last.
Command detect_app_layout(const std::string& folder);

}  // namespace zom::remote::commands
