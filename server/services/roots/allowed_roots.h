// The workspace roots: the folders on the backend's machine that the administration console may
// browse, and inside which, in self-host mode, a project's folders must lie. The context's list
// (Services::allowed_roots) is filled once at start-up from ZOM_WORKSPACE_ROOTS; read by the routes.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"

namespace zom::roots {

// One allowed folder; fixed once made.
struct AllowedRoot {
  std::filesystem::path path;  // absolute, links resolved
  std::string name;            // display label
  std::string kind;            // "workspace" or "storage"
};

// ZOM_HOST_PROJECT_ROOT ("~" expanded to `home`, absolute), else the working directory (start-up sets the
// variable to it when absent).
std::filesystem::path host_project_root(const Environment& env, const std::filesystem::path& home);

// The entries start-up hands over: ZOM_WORKSPACE_ROOTS split at every ",", {"/app/storage"} when unset.
std::vector<std::string> entries_of(const Environment& env);

// The allow-list of one context; empty until configured.
class AllowedRoots {
 public:
  // Replaces the allow-list with the roots made from `entries` (each "[kind:]path[|label]"; empty
  // ones, paths that cannot be resolved or are no existing folders, and repeated paths are skipped),
  // then adds the default roots: <host project root>/workspace when no workspace root was given, and
  // the storage base (ZOM_DEFAULT_STORAGE_BASE, else <host project root>/storage) when no storage root
  // was given, each when it exists. "~" is `home` (the context's Paths::home). Never throws for a bad entry.
  void configure(const std::vector<std::string>& entries, const Environment& env, const std::filesystem::path& home);

  // The allow-list, in list order.
  std::vector<AllowedRoot> list() const;

  // The listed root whose path is exactly `resolved` (already absolute with links resolved).
  std::optional<AllowedRoot> find_root(const std::filesystem::path& resolved) const;

  // The first listed root that is `resolved` or holds it, compared by path components.
  std::optional<AllowedRoot> root_holding(const std::filesystem::path& resolved) const;

 private:
  mutable std::mutex mu_;
  std::vector<AllowedRoot> roots_;
};

}  // namespace zom::roots
