// The version routes of /api/deploy: a server's VERSION and CHANGELOG.md (read and write), and the
// VERSION of a project folder on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_version_routes(http::Router& r, Services& s);

// Whether `path` is `root` or lies inside it, compared by whole path components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace zom::deploy
