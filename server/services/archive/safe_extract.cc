#include "services/archive/safe_extract.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/archive/libarchive.h"

namespace zom::archive {

namespace fs = std::filesystem;

namespace {

// Member names are UTF-8 in both formats; libarchive converts them to the thread's character set,
// which in the "C" locale cannot hold them. While an archive is read the thread runs in C.UTF-8.
class Utf8Names {
 public:
  Utf8Names() {
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ReadFree {
  void operator()(::archive* a) const { libarchive().read_free(a); }
};
using Reader = std::unique_ptr<::archive, ReadFree>;

Reader open_reader(const fs::path& file, ArchiveFormat format) {
  Reader a(libarchive().read_new());
  if (!a) throw std::runtime_error("archive_read_new failed");
  if (format == ArchiveFormat::kZip) {
    // The central directory is what counts: the seekable reader takes names, types and sizes from it.
    libarchive().read_support_format_zip_seekable(a.get());
  } else {
    libarchive().read_support_filter_gzip(a.get());
    libarchive().read_support_format_tar(a.get());
  }
  if (libarchive().read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw ArchiveUnreadable(format == ArchiveFormat::kZip ? "The file could not be read as a zip archive"
                                                          : "The file could not be read as a .tgz archive");
  return a;
}

[[noreturn]] void unreadable(ArchiveFormat format) {
  throw ArchiveUnreadable(format == ArchiveFormat::kZip ? "The zip archive is damaged or not supported"
                                                        : "The .tgz archive is damaged or not supported");
}

// A member name as an answer may show it: control characters replaced, at most 200 bytes.
std::string shown(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (out.size() >= 200) return out + "...";
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  return out;
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw ArchiveRefused("Archive member \"" + shown(name) + "\" refused: " + why, name);
}

[[noreturn]] void refuse_size(const ExtractLimits& limits) {
  std::string reason = limits.max_bytes_reason.empty() ? "" : " (" + limits.max_bytes_reason + ")";
  throw ArchiveTooLarge("Archive refused: its files hold more than " + std::to_string(limits.max_bytes) + " bytes" +
                        reason);
}

// The limits with the expansion ratio turned into a byte cap when it is the lower one.
ExtractLimits effective(const ExtractLimits& limits, const fs::path& archive_file) {
  ExtractLimits out = limits;
  if (!limits.max_ratio) return out;
  std::error_code ec;
  std::uint64_t size = fs::file_size(archive_file, ec);
  if (ec) return out;
  std::uint64_t cap = std::max<std::uint64_t>(size, 1) > UINT64_MAX / limits.max_ratio
                          ? UINT64_MAX
                          : std::max<std::uint64_t>(size, 1) * limits.max_ratio;
  cap = std::max<std::uint64_t>(cap, std::uint64_t{1} << 20);  // tiny archives may still hold a megabyte
  if (cap < out.max_bytes) {
    out.max_bytes = cap;
    out.max_bytes_reason = std::to_string(limits.max_ratio) + " times the archive's " + std::to_string(size) + " bytes";
  }
  return out;
}

// One member as judged: its path components below the destination, and whether it is a folder.
struct Member {
  std::string name;  // as the archive gives it
  std::vector<std::string> parts;
  bool folder = false;
  bool link = false;  // snapshot mode only
  std::string target;
};

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The member's name and type, judged; nullopt for the entry that stands for the top itself ("./").
std::optional<Member> judge(archive_entry* e, bool snapshot) {
  const char* raw = libarchive().entry_pathname_utf8(e);
  if (!raw) raw = libarchive().entry_pathname(e);
  if (!raw) refuse("?", "its name cannot be read");
  std::string name = raw;
  if (name.empty()) refuse(name, "it has no name");
  if (name.front() == '/') refuse(name, "its name is an absolute path");
  if (libarchive().entry_hardlink(e)) refuse(name, "it is a hard link");
  Member m;
  m.name = name;
  switch (libarchive().entry_filetype(e)) {
    case AE_IFREG: break;
    case AE_IFDIR: m.folder = true; break;
    case AE_IFLNK: {
      if (!snapshot) refuse(name, "it is a symbolic link");
      m.link = true;
      const char* t = libarchive().entry_symlink_utf8(e);
      if (!t) t = libarchive().entry_symlink(e);
      m.target = t ? t : "";
      break;
    }
    default: refuse(name, "it is a device, FIFO or other special file");
  }
  for (const auto& part : str::split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") refuse(name, "its name holds a '..' component");
    if (part.size() > NAME_MAX)
      refuse(name, "a part of its name is longer than " + std::to_string(NAME_MAX) + " bytes");
    m.parts.push_back(part);
  }
  if (m.parts.empty()) {
    if (m.folder) return std::nullopt;
    refuse(name, "it has no name");
  }
  return m;
}

// Creates the folders of `parts` (the first `n`) below `dest`; none of them may be anything else.
void make_folders(const fs::path& dest, const std::vector<std::string>& parts, size_t n) {
  fs::path p = dest;
  for (size_t i = 0; i < n; ++i) {
    p /= parts[i];
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    struct stat st {};
    if (errno != EEXIST || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("Cannot create folder " + p.string() + ": " + std::strerror(errno));
  }
}

class DestGuard {
 public:
  explicit DestGuard(fs::path dest) : dest_(std::move(dest)) {}
  ~DestGuard() {
    if (armed_) {
      std::error_code ec;
      fs::remove_all(dest_, ec);
    }
  }
  void release() { armed_ = false; }

 private:
  fs::path dest_;
  bool armed_ = true;
};

void refuse_members(const ExtractLimits& limits) {
  throw ArchiveTooManyMembers("Archive refused: it has more than " + std::to_string(limits.max_members) + " members");
}

fs::path path_of(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path p = dest;
  for (const auto& part : parts) p /= part;
  return p;
}

// First reading: every member is judged before anything is written (names once, the member count
// and the declared sizes within the limits).
void judge_every_member(const fs::path& archive_file, ArchiveFormat format, const ExtractLimits& limits) {
  Reader a = open_reader(archive_file, format);
  // Names seen: files, folders with entries of their own, and folders implied by deeper members.
  std::set<std::string> files, folders, implied;
  std::uint64_t count = 0, declared = 0;
  archive_entry* e = nullptr;
  while (true) {
    int rc = libarchive().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) unreadable(format);
    if (++count > limits.max_members) refuse_members(limits);
    auto m = judge(e, limits.snapshot);
    if (!m) continue;
    const std::string& as_sent = m->name;
    for (size_t i = 1; i < m->parts.size(); ++i) {
      std::string parent = joined(m->parts, i);
      if (files.count(parent)) refuse(as_sent, "its name comes twice in the archive");
      implied.insert(parent);
    }
    std::string name = joined(m->parts, m->parts.size());
    bool taken = files.count(name) || folders.count(name) || (!m->folder && implied.count(name));
    if (taken) refuse(as_sent, "its name comes twice in the archive");
    (m->folder ? folders : files).insert(name);
    if (!m->folder && libarchive().entry_size_is_set(e)) {
      declared += static_cast<std::uint64_t>(std::max<la_int64_t>(0, libarchive().entry_size(e)));
      if (declared > limits.max_bytes) refuse_size(limits);
    }
    if (libarchive().read_data_skip(a.get()) < ARCHIVE_WARN) unreadable(format);
  }
}

// The member's bytes into fd (holes of a sparse member as holes), counted against the byte limit.
void copy_member_data(::archive* a, ArchiveFormat format, int fd, const fs::path& target, const ExtractLimits& limits,
                      ExtractStats& stats) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t written = 0;
  while (true) {
    int r = libarchive().read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning while reading a member's data is a damaged member (a zip entry whose CRC does
    // not match its bytes, say): the data would come out wrong.
    if (r != ARCHIVE_OK) unreadable(format);
    if (offset > written) {  // a hole of a sparse member
      if (::ftruncate(fd, offset) != 0) throw std::runtime_error("Cannot write " + target.string());
      stats.bytes += static_cast<std::uint64_t>(offset - written);
      written = offset;
    }
    stats.bytes += size;
    if (stats.bytes > limits.max_bytes) refuse_size(limits);
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::pwrite(fd, p, left, written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
      p += n;
      left -= static_cast<size_t>(n);
      written += n;
    }
  }
}

// A file member, made new (never through a link or over a name already written), with its mode and time.
void write_file_member(::archive* a, archive_entry* e, const Member& m, ArchiveFormat format, const fs::path& dest,
                       const ExtractLimits& limits, bool keep_modes, ExtractStats& stats) {
  make_folders(dest, m.parts, m.parts.size() - 1);
  fs::path target = path_of(dest, m.parts);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) refuse(joined(m.parts, m.parts.size()), "its name comes twice in the archive");
    throw std::runtime_error("Cannot create " + target.string() + ": " + std::strerror(errno));
  }
  try {
    copy_member_data(a, format, fd, target, limits, stats);
    if (limits.keep_executable && (libarchive().entry_perm(e) & 0111) != 0 && ::fchmod(fd, 0700) != 0)
      throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
    if (libarchive().entry_mtime_is_set(e)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = libarchive().entry_mtime(e);
      times[1].tv_nsec = libarchive().entry_mtime_nsec(e);
      ::futimens(fd, times);
    }
    if (keep_modes) ::fchmod(fd, (libarchive().entry_perm(e) & 0755) | 0600);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
}

// Snapshot links, after every file: relative ones whose target lies inside the tree once all exist.
void make_links(const fs::path& dest, const std::vector<Member>& links, ExtractStats& stats) {
  std::vector<fs::path> made;
  for (const auto& l : links) {
    fs::path at = path_of(dest, l.parts);
    if (l.target.empty() || l.target.front() == '/') {
      stats.skipped_links.push_back(l.name);
      continue;
    }
    make_folders(dest, l.parts, l.parts.size() - 1);
    if (::symlink(l.target.c_str(), at.c_str()) != 0) {
      if (errno == EEXIST) refuse(l.name, "its name comes twice in the archive");
      throw std::runtime_error("Cannot create " + at.string() + ": " + std::strerror(errno));
    }
    made.push_back(at);
    ++stats.members;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  for (const fs::path& link : made) {
    // Resolved with every link in place, so a chain through other links is judged as the system reads it.
    std::error_code rec;
    fs::path resolved = fs::weakly_canonical(link, rec);
    bool inside = !rec && !ec && app_paths::lies_within(resolved, root);
    if (!inside) {
      ::unlink(link.c_str());
      stats.skipped_links.push_back(link.lexically_relative(dest).string());
      --stats.members;
    }
  }
}

}  // namespace

std::optional<ArchiveFormat> format_of_name(const std::string& filename) {
  std::string n = str::lower(filename);
  if (str::ends_with(n, ".tgz") || str::ends_with(n, ".tar.gz")) return ArchiveFormat::kTarGz;
  if (str::ends_with(n, ".zip")) return ArchiveFormat::kZip;
  return std::nullopt;
}

ExtractStats safe_extract(const fs::path& archive_file, ArchiveFormat format, const fs::path& dest,
                          const ExtractLimits& asked) {
  const ExtractLimits limits = effective(asked, archive_file);
  Utf8Names utf8;
  judge_every_member(archive_file, format, limits);

  // Second reading: the members are written.
  if (::mkdir(dest.c_str(), 0700) != 0)
    throw std::runtime_error("Cannot create folder " + dest.string() + ": " + std::strerror(errno));
  DestGuard guard(dest);
  Reader a = open_reader(archive_file, format);
  ExtractStats stats;
  const bool keep_modes = limits.keep_modes || limits.snapshot;
  std::vector<Member> links;
  std::vector<std::pair<fs::path, mode_t>> folder_modes;  // applied once everything is written
  archive_entry* e = nullptr;
  while (true) {
    int rc = libarchive().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) unreadable(format);
    auto m = judge(e, limits.snapshot);  // the same verdicts as before: the file is read again, not trusted
    if (!m) continue;
    if (++stats.members > limits.max_members) refuse_members(limits);
    if (m->folder) {
      make_folders(dest, m->parts, m->parts.size());
      if (keep_modes) folder_modes.emplace_back(path_of(dest, m->parts), (libarchive().entry_perm(e) & 0755) | 0700);
    } else if (m->link) {
      --stats.members;  // counted once made
      links.push_back(std::move(*m));
    } else {
      write_file_member(a.get(), e, *m, format, dest, limits, keep_modes, stats);
    }
  }
  make_links(dest, links, stats);
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) ::chmod(it->first.c_str(), it->second);
  guard.release();
  return stats;
}

}  // namespace zom::archive
