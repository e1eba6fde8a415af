/*
 * Builds a zip through one libarchive handle whose output goes either to a string or to a file
 * descriptor; past the opening step, adding members is the same for both. Each member is a header
 * carrying its size, then its data, then a finishing call, and any refusal becomes an exception.
 * Closing the archive writes the zip's directory of members, so the result is complete only after
 * finish() has returned. The handle, the descriptor and the finished flag are shared by all steps,
 * and a finished writer takes no more members.
 */
#include "services/archive/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "services/archive/libarchive.h"

namespace zom::archive {

namespace fs = std::filesystem;

namespace {

// libarchive's write callback for the in-memory form: `user` is the writer's `out_`, and returning
// `n` reports the whole block as taken.
la_ssize_t append_out(::archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// The text belongs to the handle, so it is copied into the exception while the handle is still
// alive.
[[noreturn]] void fail(::archive* a, const char* what) {
  const char* msg = a ? libarchive().error_string(a) : nullptr;
  throw std::runtime_error(std::string(what) + (msg ? std::string(": ") + msg : std::string()));
}

struct EntryFree {
  void operator()(archive_entry* e) const { libarchive().entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// The size goes into the header ahead of the data, so callers must know it beforehand and then
// write exactly that many bytes.
Entry new_entry(const std::string& name, mode_t perm, la_int64_t size, time_t mtime, long mtime_nsec) {
  Entry e(libarchive().entry_new());
  if (!e) throw std::runtime_error("archive_entry_new failed");
  libarchive().entry_set_pathname_utf8(e.get(), name.c_str());
  libarchive().entry_set_filetype(e.get(), AE_IFREG);
  libarchive().entry_set_perm(e.get(), perm);
  libarchive().entry_set_size(e.get(), size);
  libarchive().entry_set_mtime(e.get(), mtime, mtime_nsec);
  return e;
}

}  // namespace

ZipWriter::ZipWriter() { open(-1); }

ZipWriter::ZipWriter(const fs::path& file) {
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("Could not create " + file.string() + ": " + std::strerror(errno));
  // The mode given to open() counts only for a new file; one that already existed keeps its old
  // bits until this call. errno is saved because close() may change it.
  if (::fchmod(fd_, 0600) != 0) {
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("Could not create " + file.string() + ": " + std::strerror(err));
  }
  // The destructor does not run for a constructor that throws, so the descriptor has to be closed
  // here.
  try {
    open(fd_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

void ZipWriter::open(int fd) {
  a_ = libarchive().write_new();
  if (!a_) throw std::runtime_error("archive_write_new failed");
  // The chain stops at the first refusal, leaving that call's message on the handle. A last block
  // of 1 byte means no padding, so the output ends where the zip ends.
  bool ok = libarchive().write_set_format_zip(a_) == ARCHIVE_OK &&
            libarchive().write_zip_set_compression_deflate(a_) == ARCHIVE_OK &&
            // Names are UTF-8 and flagged so, whatever the locale: other tools read them as written.
            libarchive().write_set_format_option(a_, "zip", "hdrcharset", "UTF-8") == ARCHIVE_OK &&
            libarchive().write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK &&
            (fd >= 0 ? libarchive().write_open_fd(a_, fd)
                     : libarchive().write_open2(a_, &out_, nullptr, append_out, nullptr, nullptr)) == ARCHIVE_OK;
  if (!ok) {
    std::string msg = libarchive().error_string(a_) ? libarchive().error_string(a_) : "unknown error";
    libarchive().write_free(a_);
    a_ = nullptr;
    throw std::runtime_error("Could not start a zip archive: " + msg);
  }
}

// The handle goes first: freeing an unfinished archive can still write to the descriptor or to
// `out_`.
ZipWriter::~ZipWriter() {
  if (a_) libarchive().write_free(a_);
  if (fd_ >= 0) ::close(fd_);
}

void ZipWriter::write_all(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    la_ssize_t n = libarchive().write_data(a_, data + done, size - done);
    // Zero counts as a failure too, since otherwise the loop would never advance.
    if (n <= 0) fail(a_, "Could not write a zip member");
    done += static_cast<size_t>(n);
  }
}

void ZipWriter::add(const std::string& name, std::string_view data) {
  if (finished_) throw std::logic_error("zip archive already finished");
  Entry e = new_entry(name, 0644, static_cast<la_int64_t>(data.size()), std::time(nullptr), 0);
  if (libarchive().write_header(a_, e.get()) != ARCHIVE_OK) fail(a_, "Could not add a zip member");
  write_all(data.data(), data.size());
  if (libarchive().write_finish_entry(a_) != ARCHIVE_OK) fail(a_, "Could not finish a zip member");
  ++count_;
}

std::uint64_t ZipWriter::add_file(const std::string& name, const fs::path& path,
                                  const std::function<void(std::string_view)>& each_piece) {
  if (finished_) throw std::logic_error("zip archive already finished");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Could not read " + path.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Type, size, mode and time come from the open descriptor, so they describe the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw std::runtime_error("Could not read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Could not read " + path.string() + ": not a regular file");
  Entry e =
      new_entry(name, st.st_mode & 0777, static_cast<la_int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (libarchive().write_header(a_, e.get()) != ARCHIVE_OK) fail(a_, "Could not add a zip member");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string buf(256 * 1024, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    // Reads stop at the size taken above, so bytes appended later are not copied. A 700 KiB file
    // comes in pieces of at most 256 KiB.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Could not read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) throw std::runtime_error("Could not read " + path.string() + ": it became shorter while read");
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    // The observer runs before the piece is written, so after an exception it may have seen bytes
    // that never reached the archive.
    if (each_piece) each_piece(piece);
    write_all(piece.data(), piece.size());
    done += static_cast<std::uint64_t>(n);
  }
  if (libarchive().write_finish_entry(a_) != ARCHIVE_OK) fail(a_, "Could not finish a zip member");
  ++count_;
  return done;
}

std::string ZipWriter::finish() {
  if (!finished_) {
    finished_ = true;
    // This writes the zip's closing records, so it must come before the fsync below.
    if (libarchive().write_close(a_) != ARCHIVE_OK) fail(a_, "Could not close the zip archive");
    if (fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::fsync(fd) != 0 || ::close(fd) != 0)
        throw std::runtime_error(std::string("Could not write the zip archive: ") + std::strerror(errno));
    }
  }
  return std::move(out_);
}

std::string unique_member_name(const std::string& name, std::set<std::string>& used) {
  // insert() both tests and reserves the name; the comparison is exact, so "A.txt" and "a.txt" do
  // not collide.
  if (used.insert(name).second) return name;
  auto dot = name.rfind('.');
  // A leading dot (".env") is part of the stem, not an extension.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
  for (size_t i = 1;; ++i) {
    std::string candidate = stem + "_" + std::to_string(i) + ext;
    if (used.insert(candidate).second) return candidate;
  }
}

}  // namespace zom::archive
