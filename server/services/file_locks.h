// Locks keyed by file (or folder): every writer of one file in one context takes the same lock, so a
// read-change-write of it is one step; another context's writers have locks of their own.
//
//   std::lock_guard<std::mutex> lock(s.file_locks.of(target));
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zom {

class FileLocks {
 public:
  FileLocks() = default;
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  // The lock of `file`: one per file however it is spelled (relative, "..", links), kept as long as
  // the context.
  std::mutex& of(const std::filesystem::path& file);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> table_;
};

}  // namespace zom
