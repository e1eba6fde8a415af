// The project tools of /api/deploy that work on the backend's machine: the folder chooser and browser,
// the framework scaffold and the golden-core sync (version, compatibility check, preview, execute);
// and the local database snapshots and launchers.
#pragma once

#include <chrono>
#include <string>

#include "http/response.h"
#include "http/router.h"
#include "services/services.h"

namespace zom::project_tools {

// The folder chooser: zenity, then kdialog, each started by `launcher` (the context's, on its PATH)
// with `limit`, in `initial_path` ("~" is `home`; a file: its folder), else in `home`; the answer of
// POST /choose-folder.
http::Response choose_folder(const ProcessLauncher& launcher, const std::string& initial_path,
                             const std::filesystem::path& home, std::chrono::milliseconds limit);

void add_core_sync_routes(http::Router& r, Services& s);
void add_local_app_routes(http::Router& r, Services& s);

}  // namespace zom::project_tools
