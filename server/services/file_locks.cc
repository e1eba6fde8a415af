/*
 * Hands out one mutex per file, keyed by its normalised path, so that different spellings of a
 * path share it.
 */
#include "services/file_locks.h"

namespace zom {

namespace fs = std::filesystem;

std::mutex& FileLocks::of(const fs::path& file) {
  std::error_code ec;
  std::string key = fs::weakly_canonical(fs::absolute(file), ec).string();
  if (ec) key = fs::absolute(file).lexically_normal().string();
  std::lock_guard<std::mutex> lock(mu_);
  auto& m = table_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace zom
