// A private local folder of one deploy or request in the context's temporary folder, removed with what
// it holds when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace zom::deploy {

// A new local temporary folder (mkdtemp, 0700) with the given name prefix in `temp` (the backend's
// temporary folder, made when missing). Throws std::runtime_error naming why when it cannot be made
// (no temporary folder given, mkdtemp refused).
class LocalTempDir {
 public:
  LocalTempDir(const std::filesystem::path& temp, const std::string& prefix);
  ~LocalTempDir();
  LocalTempDir(const LocalTempDir&) = delete;
  LocalTempDir& operator=(const LocalTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zom::deploy
