// Test support for the workspace routes: where a user's workspace folder lies in a backend's storage,
// and a file written there with the address the file routes serve it under. Only tests include it.
#pragma once

#include <filesystem>
#include <string>

#include "support/testing.h"

namespace zom::workspace::workspace_testing {

// The folder of the user with per-user key `key` in the backend's storage.
inline std::filesystem::path user_dir(const testing_support::Backend& backend, const std::string& key) {
  return backend.dir() / "storage" / "app_workspace" / "users" / ("user_" + key);
}

// Writes `bytes` to `rel` in that user's folder; gives the file's address.
inline std::string stored_file(const testing_support::Backend& backend, const std::string& key, const std::string& rel,
                               const std::string& bytes) {
  std::filesystem::path p = user_dir(backend, key) / rel;
  std::filesystem::create_directories(p.parent_path());
  testing_support::write_file(p, bytes);
  return "/files/" + key + "/app_workspace/users/user_" + key + "/" + rel;
}

}  // namespace zom::workspace::workspace_testing
