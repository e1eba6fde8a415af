// Helpers for lockwyn's tests on top of the shared test support: environment overrides,
// program lookup, folder listings and an independent Base64 encoder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testing.h"

namespace lockwyn_test {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Sets (or, with nullopt, removes) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The full path of a program found on PATH, or nullopt.
std::optional<std::filesystem::path> FindProgram(const std::string& name);

// Lists the names in a folder, sorted.
std::vector<std::string> ListFolder(const std::filesystem::path& dir);

// URL-safe Base64 with padding, done with OpenSSL's encoder (independent of lockwyn's).
std::string ToBase64Url(const std::string& bytes);

}  // namespace lockwyn_test
