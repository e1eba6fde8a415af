// A private folder of one request in the context's temporary folder, removed with the object; and the cap
// on snapshots that travel between instances.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/app_paths.h"

namespace zom::deploy {

// Snapshots downloaded from or uploaded by another instance.
inline constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{1} << 30;

class WorkFolder {
 public:
  // mkdtemp in `temp` (s.paths.temp, made when missing): the folder is 0700. Throws
  // std::runtime_error when it cannot be made.
  WorkFolder(const std::filesystem::path& temp, const std::string& prefix) {
    std::error_code ec;
    app_paths::create_private_dirs(temp, ec);
    std::string tmpl = (temp / (prefix + "XXXXXX")).string();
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
