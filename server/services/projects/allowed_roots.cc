/*
 * Decides whether a folder or path named by a request may be used. Paths are made absolute and
 * their links resolved before they are compared, so the answer rests on where a path leads, not on
 * how it is written. path_refusal is the widest check: it calls project_folder_refusal, which
 * first applies is_allowed_project_folder (allowed roots, then the backend's own folders) and then
 * asks the project registry who owns the folder. The refusal functions answer a text, or nullopt
 * when they have no objection. Roots and own folders are worked out again on each call.
 */
#include "services/projects/allowed_roots.h"

#include <algorithm>

#include "auth/instance_mode.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/projects/registry.h"
#include "services/services.h"

namespace zom::projects {

namespace fs = std::filesystem;

std::vector<fs::path> allowed_project_roots(const Environment& env, const fs::path& home) {
  std::vector<std::string> names = {home.string(), "/opt", "/srv", "/var/www", "/home"};
  // With home /h, the setting ", /work ,~/x" adds /work and /h/x; the blank first item is dropped
  // after trimming.
  for (const auto& entry : str::split(env.allowed_project_roots, ',')) {
    std::string name = str::trim(entry);
    if (!name.empty()) names.push_back(app_paths::expand_user(name, home));
  }
  std::vector<fs::path> roots;
  for (const auto& name : names) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest, so a root that is not
    // there yet is still kept. Duplicates are compared after resolving, so two spellings of one
    // folder count once.
    fs::path root = fs::weakly_canonical(fs::absolute(name, ec), ec);
    if (ec) continue;
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  return roots;
}

bool is_safe_path(const Environment& env, const fs::path& home, const fs::path& path) {
  try {
    std::error_code ec;
    // A relative path is taken from the working directory. This absolute() takes no error code and
    // may throw, which the catch below turns into false.
    fs::path candidate = fs::weakly_canonical(fs::absolute(app_paths::expand_user(path.string(), home)), ec);
    if (ec) return false;
    for (const auto& root : allowed_project_roots(env, home)) {
      if (app_paths::lies_within(candidate, root)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool is_allowed_project_folder(const Environment& env, const fs::path& home, const fs::path& folder,
                               const std::vector<fs::path>& own_folders) {
  if (!is_safe_path(env, home, folder)) return false;
  try {
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(fs::absolute(app_paths::expand_user(folder.string(), home)), ec);
    if (ec) return false;
    for (const auto& own : own_folders) {
      if (own.empty()) continue;
      fs::path o = fs::weakly_canonical(fs::absolute(own), ec);
      // Without a resolved form there is no telling whether the candidate keeps clear of this
      // folder, so the answer is a refusal.
      if (ec) return false;
      // With /srv/backend as an own folder, /srv/backend/x is caught by the first test and /srv by
      // the second, while /srv/backend-shop passes both.
      if (app_paths::lies_within(candidate, o) || app_paths::lies_within(o, candidate)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<fs::path> backend_own_folders(const Environment& env, const Paths& paths) {
  // These four go in even when empty; is_allowed_project_folder passes over empty entries.
  std::vector<fs::path> own = {paths.backend_root, paths.data, paths.deploy_data, paths.app_support};
  for (const std::string& v : {env.log_dir, env.storage_base, env.db_backup_dir})
    if (!v.empty()) own.push_back(app_paths::expand_user(v, paths.home));
  return own;
}

bool is_allowed_project_folder(const Environment& env, const Paths& paths, const fs::path& folder) {
  return is_allowed_project_folder(env, paths.home, folder, backend_own_folders(env, paths));
}

namespace {

constexpr const char* kNotYours = "Project folder is not a project of your organization";

// A resolved folder lies in, or holds, the folder of another organisation's project.
bool reaches_foreign(const fs::path& folder, const TenantFolders& folders) {
  for (const fs::path& theirs : folders.foreign)
    if (app_paths::lies_within(folder, theirs) || app_paths::lies_within(theirs, folder)) return true;
  return false;
}

}  // namespace

std::optional<std::string> project_folder_refusal(Services& s, const std::string& project_folder,
                                                  const tenant::Tenant& tenant, bool administrator) {
  if (!s.instance_mode.self_host()) return std::nullopt;
  if (!is_allowed_project_folder(s.env, s.paths, project_folder)) return kFolderRefusal;
  if (tenant.whole_instance()) return std::nullopt;
  std::error_code ec;
  fs::path folder =
      fs::weakly_canonical(fs::absolute(app_paths::expand_user(str::trim(project_folder), s.paths.home)), ec);
  if (ec || !tenant.is_organisation()) return kFolderRefusal;
  TenantFolders folders = project_folders(s.projects, tenant);
  // This comes before the look at the tenant's own folders: if /srv/a is the tenant's and /srv/a/b
  // another organisation's, /srv/a is refused.
  if (reaches_foreign(folder, folders)) return kFolderRefusal;
  for (const fs::path& own : folders.own)
    if (app_paths::lies_within(folder, own)) return std::nullopt;
  // What is left is an allowed folder outside the tenant's projects and clear of foreign ones,
  // such as a new /srv/shop.
  if (administrator) return std::nullopt;
  return kFolderRefusal;
}

std::optional<fs::path> system_folder_of(Services& s, const fs::path& resolved) {
  static const char* const kSystem[] = {"/etc",  "/usr", "/bin",  "/sbin", "/lib", "/lib64",
                                        "/boot", "/dev", "/proc", "/sys",  "/run", "/var/lib"};
  for (const char* folder : kSystem) {
    fs::path root(folder);
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);  // /bin may be a link to /usr/bin
    bool in = app_paths::lies_within(resolved, root) || (!ec && app_paths::lies_within(resolved, real));
    if (!in) continue;
    if (std::string(folder) == "/var/lib") {
      for (const fs::path& own : backend_own_folders(s.env, s.paths)) {
        fs::path o = fs::weakly_canonical(own, ec);
        // /var/lib is last in the list, so ending the search here skips no other system folder.
        if (!ec && app_paths::lies_within(resolved, o)) return std::nullopt;
      }
    }
    return root;
  }
  return std::nullopt;
}

std::optional<std::string> path_refusal(Services& s, const std::string& path, const tenant::Tenant& tenant,
                                        const PathUse& use) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(app_paths::expand_user(str::trim(path), s.paths.home)), ec);
  // When links cannot be resolved, the path is only tidied as text (/a/../b becomes /b), so the
  // checks below still have a path to compare.
  if (ec) resolved = fs::absolute(app_paths::expand_user(str::trim(path), s.paths.home)).lexically_normal();
  for (const fs::path& own : use.own_folders) {
    fs::path o = fs::weakly_canonical(fs::absolute(own), ec);
    if (!ec && app_paths::lies_within(resolved, o)) return std::nullopt;
  }
  // A file is judged by its folder: /srv/app/out.txt asks about /srv/app.
  fs::path folder = use.project_folder ? resolved : resolved.parent_path();
  if (auto why = project_folder_refusal(s, folder.string(), tenant, use.administrator)) return why;
  // In local mode project_folder_refusal has no objection, so this test and the next are the
  // limits that apply there.
  if (resolved == resolved.root_path()) return use.what + " is the root of the file system";
  if ((use.project_folder || use.writes) && system_folder_of(s, resolved))
    return use.what + " is inside a system folder";
  return std::nullopt;
}

std::optional<std::string> foreign_folder_refusal(Services& s, const fs::path& folder, const tenant::Tenant& tenant) {
  if (!s.instance_mode.self_host() || tenant.whole_instance()) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder), ec);
  // Unlike project_folder_refusal, this neither checks the allowed roots nor asks for ownership: a
  // folder of no organisation passes.
  if (ec || !tenant.is_organisation() || reaches_foreign(resolved, project_folders(s.projects, tenant)))
    return kNotYours;
  return std::nullopt;
}

}  // namespace zom::projects
