// The file editor's rules, apart from the routes: where a project's root lies for a scope, how a
// requested path is confined to it, and the git diff that runs no program of the repository.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "services/git/git.h"

namespace zom::admin_files {

// A stored project root as a path of this machine: "~" expanded (to `home`), container-layout prefixes
// ("/workspace/workspace", "/workspace", "/app/workspace", "/app/storage", "/app") mapped into the
// host project root (`host`: roots::host_project_root) unless the stored root exists as it is, a
// relative root taken under the host project root.
std::filesystem::path map_root_alias(const std::filesystem::path& host, const std::string& stored,
                                     const std::filesystem::path& home);

// `rel` joined to `root` (empty parts skipped, "." and ".." taken by their meaning) and resolved with
// links followed; HttpError 400 "Path escapes project root" when the result is not `root` or inside it.
std::filesystem::path confined(const std::filesystem::path& root, const std::string& rel);

// The text the diff route answers for `rel` (relative to `root`, a file inside it): git's output of
// `diff HEAD -- <rel>`, or why there is none. Git runs without the system and global configuration,
// with fsmonitor, external diff, textconv and the path's clean filter switched off, without network
// transports and with an environment that holds none of the backend's variables.
std::string git_diff(const git::Runner& git, const std::filesystem::path& root, const std::string& rel,
                     std::chrono::milliseconds limit);

}  // namespace zom::admin_files
