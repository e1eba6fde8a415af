// The release notes of a source tree, as the user interface shows them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zom::system {

// notes/version.md (or else VERSION) under the repository root of the backend at `backend_root`,
// without front matter and from the first "## [" heading on (all of it without one), trimmed; nullopt
// when neither file can be read.
std::optional<std::string> release_notes(const std::filesystem::path& backend_root);

}  // namespace zom::system
