// A private folder of one request in the system temporary folder, removed with the object; and the cap
// on snapshots that travel between instances.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zom::deploy {

// Snapshots downloaded from or uploaded by another instance.
inline constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{1} << 30;

class WorkFolder {
 public:
  // mkdtemp: the folder is 0700. Throws std::runtime_error when it cannot be made.
  explicit WorkFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot create a temporary folder");
    path_ = tmpl;
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zom::deploy
