// The folders the backend may work in on a self-hosted server: project folders from requests and
// stored records must lie inside one of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/tenant.h"
#include "platform/app_paths.h"

namespace zom {
struct Paths;  // services/services.h
class Services;
}  // namespace zom

namespace zom::projects {

// Where a context allows project folders, for code that checks a folder itself (the git runner): its
// settings (TESSARYN_ALLOWED_PROJECT_ROOTS) and the home folder "~" stands for. `{s.env, s.paths.home}`.
struct ProjectRoots {
  const Environment& env;
  std::filesystem::path home;
};

// The user's home folder (`home`, the context's Paths::home), /opt, /srv, /var/www, /home, and every entry of
// TESSARYN_ALLOWED_PROJECT_ROOTS as read at start-up (env.allowed_project_roots: comma-separated;
// entries trimmed, blank ones skipped, "~" expanded), each in canonical form. An entry that cannot be
// resolved is left out.
std::vector<std::filesystem::path> allowed_project_roots(const Environment& env, const std::filesystem::path& home);

// True when the path, in canonical form ("~" expanded to `home`, links resolved), equals an allowed root or
// lies inside one, compared by path components. Any error answers false.
bool is_safe_path(const Environment& env, const std::filesystem::path& home, const std::filesystem::path& path);

// The self-host rule for a project folder taken from a request or a stored mapping: in canonical form
// it lies in an allowed root (is_safe_path) and shares no folder with any of `own_folders` (the
// backend's installation and writable folders: neither inside one nor holding one), by components.
bool is_allowed_project_folder(const Environment& env, const std::filesystem::path& home,
                               const std::filesystem::path& folder,
                               const std::vector<std::filesystem::path>& own_folders);

// The backend's installation and writable folders: the program's, data, deploy-data and app-support
// folders, and the log, storage and database-backup folders the settings name.
std::vector<std::filesystem::path> backend_own_folders(const Environment& env, const Paths& paths);

// The self-host project-folder rule every feature applies: is_allowed_project_folder with the
// backend's own folders (backend_own_folders).
bool is_allowed_project_folder(const Environment& env, const Paths& paths, const std::filesystem::path& folder);

// The one self-host rule for a project folder taken from a request or a stored record, for a tenant.
// Self-host mode, in this order:
//   - refused unless the folder, resolved, lies in the allowed project roots and clear of the backend's
//     own folders (is_allowed_project_folder);
//   - refused when it lies in, or holds, the folder of another organisation's project (never allowed,
//     whatever root it lies under), or the tenant owns nothing;
//   - allowed when it lies inside the folder of one of the tenant's projects (projects::project_folders);
//   - otherwise allowed only to an `administrator` of the tenant's organisation (the instance roots are
//     administration settings), else refused.
// Every refusal is the same text, kFolderRefusal ("Project folder is outside the allowed project
// roots": for a caller, the roots it may use), so that another organisation's folder answers exactly
// like a folder outside every root. Routes answer it with 403, before anything reads or writes the
// folder (existence included). The whole instance: the first rule only. Local mode: none.
inline constexpr const char* kFolderRefusal = "Project folder is outside the allowed project roots";
std::optional<std::string> project_folder_refusal(Services& s, const std::string& project_folder,
                                                  const tenant::Tenant& tenant, bool administrator);

// The one rule for every path a request names (a project folder, a file to read, a place to write),
// in both modes. The path is taken absolute with "~" expanded and links resolved as far as it exists.
//   - allowed when it lies in one of `own_folders` (the feature's own folders: its Library, its
//     session folders), whatever else holds;
//   - self-host: project_folder_refusal on the folder (a file's parent) for the tenant;
//   - refused, in both modes: the file-system root as a folder; for a project folder or a write, a
//     system folder (/etc, /usr, /bin, /sbin, /lib, /lib64, /boot, /dev, /proc, /sys, /run, /var/lib
//     outside the backend's own folders) or anything inside one: "<what> is inside a system folder".
// Answers the refusal text (kFolderRefusal in self-host mode, "<what> is the root of the file system"
// or "<what> is inside a system folder" in both); nullopt when the path may be used. `what` names the
// field in the texts ("Output path").
struct PathUse {
  std::string what = "Path";
  bool project_folder = false;  // the path is a project's folder (else a file or a place below one)
  bool writes = false;          // the route writes at or below it
  bool administrator = false;   // the caller is an administrator of the tenant's organisation
  std::vector<std::filesystem::path> own_folders;
};
std::optional<std::string> path_refusal(Services& s, const std::string& path, const tenant::Tenant& tenant,
                                        const PathUse& use);
// The system folder `resolved` (absolute, links resolved) lies in, if any, with the backend's own
// folders (backend_own_folders) below /var/lib exempt.
std::optional<std::filesystem::path> system_folder_of(Services& s, const std::filesystem::path& resolved);

// The part of that rule for folders the instance's own roots admit (the administration file editor's
// workspace roots): self-host, "Project folder is not a project of your organization" when the folder
// lies in, or holds, the folder of another organisation's project, or the tenant owns nothing; else none.
std::optional<std::string> foreign_folder_refusal(Services& s, const std::filesystem::path& folder,
                                                  const tenant::Tenant& tenant);

}  // namespace zom::projects
