// Per-user folder rules shared by the desktop shell and the backend (XDG on Linux).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zom::app_paths {

// The application identifier that names the per-user folders.
inline constexpr const char* kAppIdentifier = "com.olvanor.tessaryn";

// $HOME, or "/" when it is unset or empty.
std::filesystem::path home_dir();

// Expands a leading "~" to `home` ("~otheruser" is left alone). The backend hands in its context's
// home folder (Paths::home, read once when the context is made from home_dir()).
std::string expand_user(const std::string& path, const std::filesystem::path& home);

// The first executable file named `program` in a folder of $PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

// ${XDG_DATA_HOME:-~/.local/share}/com.olvanor.tessaryn
std::filesystem::path user_data_dir();

// ${XDG_CONFIG_HOME:-~/.config}/com.olvanor.tessaryn
std::filesystem::path user_config_dir();

// Source-tree layout (a checkout running its own build, from the desktop program or `make run`):
// the backend works in `<checkout>/server` and keeps all of its state in the data folder
// `<checkout>/server/data`, outside the build tree, so a clean build never touches it.
std::filesystem::path source_tree_backend_dir(const std::filesystem::path& checkout);
std::filesystem::path source_tree_data_dir(const std::filesystem::path& checkout);
// The variables that put the backend's state there: the database (data/tessaryn.db), the data,
// deploy-data, storage, settings and app-support folders (the app-support folder, where the MCP proxy
// script and `.backend-port` go, is the data folder) and the log folder (`<checkout>/server/logs`).
std::map<std::string, std::string> source_tree_backend_env(const std::filesystem::path& checkout);

// Trimmed value of an environment variable; empty when unset or blank.
std::string env_trimmed(const char* name);

// Creates `dir` and its missing parents with mode 0700 (folders that exist keep their mode). The
// data folders hold password and key hashes: they are never readable by others, whatever the umask.
void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
void create_private_dirs(const std::filesystem::path& dir);  // throws std::filesystem::filesystem_error

// Creates an empty file with mode 0600 unless something exists at `file` already (a database file
// made this way is 0600 from the start, and SQLite gives its -wal and -shm files the same mode).
void create_private_file(const std::filesystem::path& file, std::error_code& ec);

// True when `path` equals `root` or lies inside it, compared by path components after lexical
// normalisation ("/a/bc" is not inside "/a/b", "/a/b/../c" is not inside "/a/b"). Links are not
// followed: resolve both first where a link may lead out. The one containment rule of the code base.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace zom::app_paths
