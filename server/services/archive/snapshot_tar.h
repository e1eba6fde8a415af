// Source snapshots: a project folder as a gzip tar without version-control data, dependencies, caches,
// environment files, databases, storage and uploads (the team source flow, the bridge, the self-update).
//
//   fs::path tgz = archive::build_snapshot_tar(project);  // members ".", "./src", "./src/main.ts", ...
//   ...                                                    // the caller moves or removes the file
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "services/archive/folder_archive.h"

namespace zom::archive {

// What a snapshot leaves out, by a member's path below the folder ("a/b", no leading "./"): what never
// leaves this machine (`archive::stays_here`, services/archive/stays_here.h) and a project's own stored
// data, a component "project_plugins", "storage" or "uploads" (exact case).
bool snapshot_leaves_out(const std::string& relative);
// The same rules as archive exclusions (a left-out folder is not descended into).
const Exclusions& snapshot_exclusions();
// The rules as rsync filter patterns ("--exclude=<pattern>" each): names, the lower-case forms as
// character classes, the anchored data folders; for mirrors that must neither copy nor delete those paths.
std::vector<std::string> snapshot_rsync_excludes();

// Writes the snapshot of `folder` into a new 0600 file "tessaryn-snapshot-<random>.tgz" in `temp_dir`
// (the temporary folder of `own` when empty) and answers its path; the caller owns the file. Members are
// "." and "./<relative path>", with modes and times kept, links stored as links, owner 0:0; sockets,
// FIFOs and devices are left out. Throws std::runtime_error for a missing or unreadable folder or file
// and a full disk (no file is left behind). The backend's own data, deploy-data and log folders
// (`own`: s.paths) are left out too, should they lie inside the folder.
std::filesystem::path build_snapshot_tar(const std::filesystem::path& folder, const Paths& own,
                                         const std::filesystem::path& temp_dir = {});

}  // namespace zom::archive
