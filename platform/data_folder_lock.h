// One backend per data folder: a backend holds a lock on `backend.lock` in its data folder for its
// whole life, and the file names the port it serves on, so a second backend (or the desktop
// program) learns which backend owns the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zom::data_folder_lock {

inline constexpr const char* kLockFileName = "backend.lock";

struct Attempt;
Attempt acquire(const std::filesystem::path& data_dir, std::uint16_t port);

// The lock of this process on one data folder; released when destroyed (or when the process ends).
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  bool held() const { return fd_ >= 0; }
  // Replaces the port the lock file names (once the server has bound it).
  void record_port(std::uint16_t port);

 private:
  friend Attempt acquire(const std::filesystem::path&, std::uint16_t);
  int fd_ = -1;
};

struct Attempt {
  Lock lock;                               // held on success
  bool busy = false;                       // another process holds the folder
  std::optional<std::uint16_t> busy_port;  // the port that process recorded, when it has
  std::string error;                       // neither held nor busy: why the lock could not be taken
};

// Takes the lock of `data_dir` (creating the folder 0700 and the lock file when missing) and
// records `port` in it when not 0. When another process holds it, nothing is written.
Attempt acquire(const std::filesystem::path& data_dir, std::uint16_t port);

// Whether a process holds the lock of `data_dir`, and the port it recorded (0 when none yet).
// Creates nothing and never takes the lock.
std::optional<std::uint16_t> holder_port(const std::filesystem::path& data_dir);

}  // namespace zom::data_folder_lock
