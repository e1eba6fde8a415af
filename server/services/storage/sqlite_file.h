// Whole-file SQLite work outside the adapters: a consistent copy of a live file and an integrity check.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zom::storage {

// Copies the database at `src` to `dst` with SQLite's online backup, so that rows still in the
// write-ahead log are included and a concurrent writer cannot tear the copy. Throws std::runtime_error.
void sqlite_consistent_copy(const std::filesystem::path& src, const std::filesystem::path& dst);

// "ok" when the file opens read-only and passes SQLite's quick check; otherwise the problem found.
// The file may come from outside: its schema is not trusted, so nothing stored in it runs.
std::string sqlite_quick_check(const std::filesystem::path& path);

// Drops every trigger and view of a database file that came from outside (an imported user database:
// ours hold tables and indexes only), so that nothing stored in it runs once the workspace opens it
// normally. Opened like rewrite_text_column. Answers the names dropped; throws std::runtime_error.
std::vector<std::string> drop_stored_code(const std::filesystem::path& path);

// Rewrites text values of one column in a database file that came from outside (an imported user
// database): each row's text goes to `rewrite`, and a value it answers is written back, all in one
// transaction. The file is opened with its schema untrusted, defensive mode on and triggers off, so
// nothing stored in it runs. A missing table or column changes nothing. Answers the rows changed;
// throws std::runtime_error (the file is then as it was).
long long rewrite_text_column(const std::filesystem::path& path, const std::string& table, const std::string& column,
                              const std::function<std::optional<std::string>(const std::string&)>& rewrite);

}  // namespace zom::storage
