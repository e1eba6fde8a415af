// What the project tools of /api/deploy (folder picking, scaffold, core sync, database snapshots,
// launchers) share: the project folder of a request, the self-host rule for it, and files written
// into a project with the modes others may read (the backend itself runs with umask 077).
#pragma once

#include <filesystem>
#include <string>

#include "http/request.h"
#include "services/services.h"

namespace zom::deploy {

// "~" expanded, made absolute, links resolved (as far as the path exists).
std::filesystem::path resolve_folder(const std::string& text);

// The path rule (projects::path_refusal) on a project folder, 403 with its text: self-host mode, the
// project-folder rule of the caller's organisation; both modes, for a route that writes there, never
// the file-system root or a system folder. Local mode, `writes` false (the folder picker): any folder.
// The route itself requires an administrator in self-host mode.
void check_project_folder(Services& s, http::Request& req, const std::filesystem::path& folder, bool writes = true);

// Self-host mode: `inner` (a folder inside the project such as server/zom or its data folder), with
// its links resolved, must stay inside `project`: 403 "Linked folder leaves the project folder: …".
void check_stays_inside(Services& s, const std::filesystem::path& project, const std::filesystem::path& inner);

// Creates a folder and its missing parents, each new one 0755.
void make_public_dirs(const std::filesystem::path& dir);

// Writes a file whole (temporary file beside it, then rename) with the given mode.
void write_public_file(const std::filesystem::path& file, const std::string& text, unsigned mode);

}  // namespace zom::deploy
