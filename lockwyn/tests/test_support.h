// Helpers for lockwyn's tests: temporary folders, environment overrides, child programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lockwyn_test {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments and extra environment entries ("NAME=value",
// added to this process's environment), feeds it `input` on standard input and collects
// its output.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, const std::string& input);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// URL-safe Base64 with padding, done with OpenSSL's encoder (independent of lockwyn's).
std::string ToBase64Url(const std::string& bytes);

// Lists the names in a folder, sorted.
std::vector<std::string> ListFolder(const std::filesystem::path& dir);

}  // namespace lockwyn_test
