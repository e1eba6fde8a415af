/*
 * Ties a folder on disk to an object's life through path_, where an empty value means the
 * destructor has nothing to remove.
 */
#include "platform/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/app_paths.h"

namespace zom::app_paths {

namespace fs = std::filesystem;

TempFolder::TempFolder(const fs::path& parent, const std::string& prefix) {
  if (parent.empty()) throw std::runtime_error("Cannot create a temporary folder: no temporary folder given");
  std::error_code made;
  // A failure here is left to mkdtemp, whose errno then gives the reason thrown.
  create_private_dirs(parent, made);
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp writes the final name over the X's in pattern itself.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("Cannot create a temporary folder in " + parent.string() + ": " + std::strerror(errno));
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempFolder::release() { return std::exchange(path_, fs::path()); }

}  // namespace zom::app_paths
