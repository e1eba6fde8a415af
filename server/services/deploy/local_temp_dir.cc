/*
 * Makes a uniquely named folder on construction and deletes it with its contents on destruction.
 */
#include "services/deploy/local_temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/app_paths.h"

namespace zom::deploy {

namespace fs = std::filesystem;

LocalTempDir::LocalTempDir(const fs::path& temp, const std::string& prefix) {
  if (temp.empty()) throw std::runtime_error("Cannot create a temporary folder: no temporary folder given");
  std::error_code made;
  app_paths::create_private_dirs(temp, made);
  // mkdtemp replaces the six X in place, so pattern has to be writable and afterwards holds the
  // real path.
  std::string pattern = (temp / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("Cannot create a temporary folder: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

LocalTempDir::~LocalTempDir() {
  // Takes a removal error here instead of letting it throw from the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace zom::deploy
