/*
 * Turns entry strings into a list of existing folders and answers path lookups against that list.
 * An entry is split into kind, path and label, then resolved and checked on disk; one that fails
 * is dropped without an error. Default roots then fill in a missing kind. The finished list
 * replaces the shared one under the mutex, which the lookups also take. Paths are stored resolved,
 * so a caller must resolve its own path before a lookup can match.
 */
#include "services/roots/allowed_roots.h"

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::roots {

namespace fs = std::filesystem;

namespace {

// Absolute, with a leading "~" expanded and links resolved; nullopt when it cannot be resolved.
std::optional<fs::path> resolve(const std::string& raw, const fs::path& home) {
  std::error_code ec;
  fs::path p = fs::absolute(app_paths::expand_user(raw, home), ec);
  if (ec) return std::nullopt;
  // This also succeeds when the tail of the path does not exist, so a result is no proof of a
  // folder; the callers test is_directory themselves.
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

std::string folder_name(const fs::path& p) {
  // The filesystem root has no filename, so its label becomes the whole path.
  std::string name = p.filename().string();
  return name.empty() ? p.string() : name;
}

bool listed(const std::vector<AllowedRoot>& list, const fs::path& p) {
  for (const auto& r : list)
    if (r.path == p) return true;
  return false;
}

bool has_kind(const std::vector<AllowedRoot>& list, const std::string& kind) {
  for (const auto& r : list)
    if (r.kind == kind) return true;
  return false;
}

std::optional<AllowedRoot> root_of_entry(const std::string& entry, const fs::path& home) {
  std::string rest = str::trim(entry);
  if (rest.empty()) return std::nullopt;
  std::string label;
  // The label comes off first, so a colon inside it cannot be read as a kind:
  // "storage:/srv/x|Files" gives label "Files", kind "storage" and path "/srv/x".
  if (auto bar = rest.find('|'); bar != std::string::npos) {
    label = str::trim(rest.substr(bar + 1));
    rest = rest.substr(0, bar);
  }
  std::string kind, raw = rest;
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    std::string named = str::lower(str::trim(rest.substr(0, colon)));
    std::string after = rest.substr(colon + 1);
    if ((named == "workspace" || named == "storage") && !str::trim(after).empty()) {
      kind = named;
      raw = after;  // taken as written: a blank after the colon stays part of the path
    }
  }
  auto path = resolve(raw, home);
  if (!path) return std::nullopt;
  std::error_code ec;
  // A checkout's "workspace" folder that holds the real one: take the inner folder.
  if (path->filename() == "workspace" && fs::is_directory(*path / "workspace", ec)) *path /= "workspace";
  if (!fs::is_directory(*path, ec)) return std::nullopt;
  if (kind.empty()) {
    kind = "workspace";
    // Runs on the resolved path, so the names of a link's target count, not the spelling in the
    // entry.
    for (const auto& part : *path)
      if (str::lower(part.string()) == "storage") kind = "storage";
  }
  return AllowedRoot{*path, label.empty() ? folder_name(*path) : label, kind};
}

}  // namespace

fs::path host_project_root(const Environment& env, const fs::path& home) {
  const std::string& root = env.host_project_root;
  std::error_code ec;
  if (root.empty()) return fs::current_path(ec);
  // Tidied as text only; links stay until configure() passes the default folders through
  // resolve().
  return fs::absolute(app_paths::expand_user(root, home), ec).lexically_normal();
}

std::vector<std::string> entries_of(const Environment& env) {
  if (!env.workspace_roots) return {"/app/storage"};
  return str::split(*env.workspace_roots, ',');
}

void AllowedRoots::configure(const std::vector<std::string>& entries, const Environment& env, const fs::path& home) {
  std::vector<AllowedRoot> list;
  for (const auto& entry : entries) {
    auto root = root_of_entry(entry, home);
    // Repeats are found by resolved path, so two spellings of one folder make one root, with the
    // first entry's label and kind.
    if (root && !listed(list, root->path)) list.push_back(std::move(*root));
  }
  // Both defaults are decided on the list as the entries left it.
  bool want_workspace = !has_kind(list, "workspace");
  bool want_storage = !has_kind(list, "storage");
  fs::path host = host_project_root(env, home);
  const std::string& storage_base = env.storage_base;
  auto add_default = [&](const std::string& raw, const std::string& kind) {
    auto path = resolve(raw, home);
    std::error_code ec;
    // A default folder already listed under the other kind is not added again, so the list can
    // still lack a kind afterwards.
    if (!path || !fs::is_directory(*path, ec) || listed(list, *path)) return;
    list.push_back(AllowedRoot{*path, folder_name(*path), kind});
  };
  if (want_workspace) add_default((host / "workspace").string(), "workspace");
  if (want_storage) add_default(storage_base.empty() ? (host / "storage").string() : storage_base, "storage");

  auto log = log::get("zom.workspace_roots");
  for (const auto& r : list) log->info("Workspace root ({}): {} [{}]", r.kind, r.path.string(), r.name);
  // Disk checks and logging are done by now, so readers wait only for the move.
  std::lock_guard<std::mutex> lock(mu_);
  roots_ = std::move(list);
}

std::vector<AllowedRoot> AllowedRoots::list() const {
  std::lock_guard<std::mutex> lock(mu_);
  return roots_;
}

std::optional<AllowedRoot> AllowedRoots::find_root(const fs::path& resolved) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : roots_)
    if (r.path == resolved) return r;
  return std::nullopt;
}

std::optional<AllowedRoot> AllowedRoots::root_holding(const fs::path& resolved) const {
  std::lock_guard<std::mutex> lock(mu_);
  // List order decides between nested roots: with /a listed before /a/b, the path /a/b/c yields
  // /a.
  for (const auto& r : roots_)
    if (app_paths::lies_within(resolved, r.path)) return r;
  return std::nullopt;
}

}  // namespace zom::roots
