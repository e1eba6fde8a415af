// Whole-file SQLite work outside the adapters: a consistent copy of a live file and an integrity check.
#pragma once

#include <filesystem>
#include <string>

namespace zom::storage {

// Copies the database at `src` to `dst` with SQLite's online backup, so that rows still in the
// write-ahead log are included and a concurrent writer cannot tear the copy. Throws std::runtime_error.
void sqlite_consistent_copy(const std::filesystem::path& src, const std::filesystem::path& dst);

// "ok" when the file opens read-only and passes SQLite's quick check; otherwise the problem found.
std::string sqlite_quick_check(const std::filesystem::path& path);

}  // namespace zom::storage
