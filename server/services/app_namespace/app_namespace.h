// Resetting an application namespace: its SQLite database file (named by the configuration file)
// and its storage folder under <backend root>/storage are deleted so that the application starts
// empty. The live database and the live storage namespace of this backend are never deleted.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace zom::app_namespace {

// Refusals are errors::StatusError, their text safe to answer: invalid (a namespace or address this
// helper refuses, 400) or conflict (the reset would delete what this backend runs on, 409).

// The file of a "sqlite:///" address: relative to `backend_root` unless absolute, made absolute.
// Refuses (invalid) "Only sqlite URIs are supported by this helper." for any other address.
std::filesystem::path sqlite_path(const std::string& uri, const std::filesystem::path& backend_root);

// What this backend must keep: its open SQLite file (empty for a server database) and the folder of
// its storage namespace.
struct LiveData {
  std::filesystem::path database_file;
  std::filesystem::path storage_namespace;
};

struct ResetResult {
  bool database_removed = false;
  bool storage_removed = false;
};

// Deletes the SQLite file that `config_file`'s database.uri names (with its -wal, -shm and -journal
// files; a relative one is taken under `backend_root`) and the folder <backend_root>/storage/<ns>. Both refusals are
// decided before anything is deleted: a refusal (invalid) for a namespace that is not one folder name, a refusal
// (conflict) when the file is the live database or the folder is or holds the live storage namespace or the live
// database. Other failures (a configuration file that cannot be read, a file that cannot be deleted) throw
// std::runtime_error.
ResetResult reset_namespace(const std::string& ns, const std::filesystem::path& config_file,
                            const std::filesystem::path& backend_root, const LiveData& live);

// Helpers of set-up tooling (nothing in the serving backend calls them).

// The YAML mapping of a configuration file as JSON (keys in their order); an empty file gives null.
// Throws std::runtime_error when the file cannot be read or is not YAML, a refusal (invalid) when it holds
// something other than a mapping.
nlohmann::ordered_json load_config(const std::filesystem::path& file);

// Writes the mapping as YAML, keys in their given order, replacing the file as a whole (a reader
// never sees half of it). Refuses (invalid) for a value that is not a mapping.
void save_config(const nlohmann::ordered_json& config, const std::filesystem::path& file);

// Makes the storage namespace's folders under the storage base (<base>/<ns>/users, through the storage
// manager; the base's parent must exist), and answers the namespace folder. The namespace is passed in, never read
// from or written into the process environment. a refusal (invalid) for a namespace that is not one
// folder name.
std::filesystem::path ensure_storage_namespace(const std::string& ns, const std::filesystem::path& storage_base);

// A new random secret: URL-safe Base64 of 48 random bytes (64 characters).
std::string generate_secret();

}  // namespace zom::app_namespace
