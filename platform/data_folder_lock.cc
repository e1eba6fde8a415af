/*
 * Guards a data folder with a write lock on one file, which also stores the owner's port as
 * decimal text. acquire creates the folder, opens and locks the file, then hands the descriptor to
 * a Lock, which closes it when destroyed. A refused acquire and holder_port read the port without
 * holding the lock.
 */
#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/app_paths.h"
#include "platform/port_file.h"

namespace zom::data_folder_lock {

namespace fs = std::filesystem;

namespace {

// Open-file-description locks: owned by the open file, not the process, so no other open and close
// of the same file in this process can drop them, and they end with the process.
struct flock whole_file(short type) {
  // The OFD lock commands require l_pid to be 0, which the empty braces ensure.
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows.
  l.l_len = 0;
  return l;
}

std::optional<std::uint16_t> recorded_port(int fd) {
  char buf[16] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  return port_file::parse_port(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

void Lock::record_port(std::uint16_t port) {
  if (fd_ < 0) return;
  const std::string text = std::to_string(port);
  // Without truncation, writing 8000 over 51234 would leave 80004.
  if (::ftruncate(fd_, 0) != 0) return;
  (void)::pwrite(fd_, text.data(), text.size(), 0);
}

Attempt acquire(const fs::path& data_dir, std::uint16_t port) {
  Attempt a;
  std::error_code ec;
  app_paths::create_private_dirs(data_dir, ec);
  if (ec) {
    a.error = "cannot create " + data_dir.string() + ": " + ec.message();
    return a;
  }
  const fs::path file = data_dir / kLockFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    a.error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return a;
  }
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EAGAIN || err == EACCES) {
      a.busy = true;
      a.busy_port = recorded_port(fd);
    } else {
      a.error = "cannot lock " + file.string() + ": " + std::strerror(err);
    }
    ::close(fd);
    return a;
  }
  a.lock.fd_ = fd;
  if (port != 0) a.lock.record_port(port);
  return a;
}

std::optional<std::uint16_t> holder_port(const fs::path& data_dir) {
  int fd = ::open((data_dir / kLockFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A read lock conflicts with the holder's write lock, so probing with one is enough to detect
  // it.
  struct flock l = whole_file(F_RDLCK);
  std::optional<std::uint16_t> port;
  // F_OFD_GETLK sets l_type to F_UNLCK when nothing conflicts.
  if (::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK) port = recorded_port(fd).value_or(0);
  ::close(fd);
  return port;
}

}  // namespace zom::data_folder_lock
