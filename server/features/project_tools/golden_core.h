// The golden core and a project's framework core (<project>/server/zom): versions, migration modes,
// file digests and the compatibility check that tells what a sync would change.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zom::project_tools {

using json = nlohmann::ordered_json;

// The `version` of <zom_dir>/ZOM_VERSION.json; none when the file is missing, is not JSON or has no
// text version.
std::optional<std::string> read_core_version(const std::filesystem::path& zom_dir);

// "revisions", "legacy" or "unknown", from <zom_dir>/core/database/schema_migrations.py.
std::string migration_mode(const std::filesystem::path& zom_dir);

// Whether a path relative to core/ is left out of comparisons and syncs: a part named .pytest_cache,
// __pycache__, .DS_Store or revisions (the revision runner's script folder), or a name ending in .pyc.
bool excluded_core_path(const std::string& relative);

// SHA-256 of every file under `core`, by path relative to it, exclusions left out. Links are never
// followed: a link counts as a file whose digest is that of its target text, so it never equals a
// golden file. A missing folder gives none.
std::map<std::string, std::string> core_file_digests(const std::filesystem::path& core);

// The digest of a whole core folder: SHA-256 of the sorted lines "<path>\t<sha256>\n".
std::string core_tree_digest(const std::filesystem::path& core);

// Package names of a requirements.txt (lower case, sorted, unique); a missing file gives none.
std::vector<std::string> requirement_names(const std::filesystem::path& file);

// Compares dot-separated versions part by part as numbers (a missing part counts as 0). Throws
// std::invalid_argument when a part is not a number.
int compare_versions(const std::string& a, const std::string& b);

// The compatibility check of a sync from `golden` (the golden core folder) into `target_zom` (a
// project's server/zom): risk_level, reasons, version_change, migration_mode, will_replace, will_add,
// will_delete, requirements_delta. Throws std::invalid_argument for a version that the manifest's
// minimum cannot be compared with.
json compat_check(const std::filesystem::path& golden, const std::filesystem::path& target_zom);

}  // namespace zom::project_tools
