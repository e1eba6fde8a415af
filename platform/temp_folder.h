// A private temporary folder of one job or request: made by mkdtemp (0700, "<prefix>XXXXXX") in a parent
// folder (the context's temporary folder, a storage's work area; made 0700 when missing), removed with
// what it holds when the object goes, unless release() handed it on.
#pragma once

#include <filesystem>
#include <string>

namespace zom::app_paths {

class TempFolder {
 public:
  // Throws std::runtime_error naming why when the folder cannot be made (no parent given, mkdtemp
  // refused).
  TempFolder(const std::filesystem::path& parent, const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Hands the folder on: the caller removes it (the clean-up of a download).
  std::filesystem::path release();

 private:
  std::filesystem::path path_;
};

}  // namespace zom::app_paths
