// What the project tools of /api/deploy (folder picking, scaffold, core sync, database snapshots,
// launchers) share: the project folder of a request and the self-host rule for it. What they write
// into a project goes through services/user_files.
#pragma once

#include <filesystem>
#include <string>

#include "http/request.h"
#include "services/services.h"

namespace zom::project_tools {

// "~" expanded to `home` (s.paths.home), made absolute, links resolved (as far as the path exists).
std::filesystem::path resolve_folder(const std::string& text, const std::filesystem::path& home);

// The path rule (projects::path_refusal) on a project folder, 403 with its text: self-host mode, the
// project-folder rule of the caller's organisation; both modes, for a route that writes there, never
// the file-system root or a system folder. Local mode, `writes` false (the folder picker): any folder.
// The route itself requires an administrator in self-host mode.
void check_project_folder(Services& s, http::Request& req, const std::filesystem::path& folder, bool writes = true);

// Self-host mode: `inner` (a folder inside the project such as server/zom or its data folder), with
// its links resolved, must stay inside `project`: 403 "Linked folder leaves the project folder: …".
void check_stays_inside(Services& s, const std::filesystem::path& project, const std::filesystem::path& inner);

}  // namespace zom::project_tools
