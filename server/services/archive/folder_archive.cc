/*
 * Packs a folder tree into a gzip-compressed tar or a deflated zip through libarchive.
 * write_folder_archive builds one Writer, adds the main folder, then further folders, then single
 * files, and calls finish() last. add_folder walks a tree depth first, filters entries through
 * Exclusions and passes each lstat result to Writer::add, which writes the header and then the
 * data. A constructed Writer that is destroyed before finish() has succeeded removes the output
 * file, so an error while adding does not leave half an archive behind.
 */
#include "services/archive/folder_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/strings.h"
#include "services/archive/libarchive.h"

namespace zom::archive {

namespace fs = std::filesystem;

namespace {

// Splits at slashes and drops empty parts, so "/a//b/" gives a and b. Rules and paths with stray
// slashes therefore compare equal.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  std::string part;
  for (char c : relative) {
    if (c == '/') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

// Lets unique_ptr release the handle on every way out, exceptions included.
struct ArchiveFree {
  void operator()(::archive* a) const { libarchive().write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { libarchive().entry_free(e); }
};

// Owns the output descriptor and the libarchive handle of one archive. The order is construction,
// then add() calls, then one finish(), which frees the handle, so nothing can be added after it.
class Writer {
 public:
  Writer(const fs::path& out, const FolderArchiveOptions& options) : out_(out), options_(options) {
    // Replacements by member name, as add() sees them.
    for (const auto& [relative, source] : options.replacements) {
      std::string rel = str::join(components(relative), "/");
      // With top_name "app", a replacement for "/conf//a.txt" is kept under "app/conf/a.txt", the
      // exact name add() looks up.
      relative_[options.top_name.empty() ? rel : options.top_name + "/" + rel] = source;
    }
    // The mode given to open applies only to a file it creates; the fchmod below brings an
    // existing one to 0600 too.
    fd_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("Cannot create archive " + out.string() + ": " + std::strerror(errno));
    ::fchmod(fd_, 0600);
    a_.reset(libarchive().write_new());
    if (!a_) fail("archive_write_new failed");
    int rc = ARCHIVE_OK;
    if (options.format == ArchiveFormat::kZip) {
      rc = libarchive().write_set_format_zip(a_.get());
      if (rc == ARCHIVE_OK) rc = libarchive().write_zip_set_compression_deflate(a_.get());
    } else {
      rc = libarchive().write_set_format_pax_restricted(a_.get());
      if (rc == ARCHIVE_OK) rc = libarchive().write_add_filter_gzip(a_.get());
    }
    // A value of 1 asks libarchive not to pad the final block.
    if (rc == ARCHIVE_OK) rc = libarchive().write_set_bytes_in_last_block(a_.get(), 1);
    // Format, filter and block size have to be set before the archive is opened. Each step runs
    // only after ARCHIVE_OK, so rc keeps the first failure.
    if (rc == ARCHIVE_OK) rc = libarchive().write_open_fd(a_.get(), fd_);
    if (rc != ARCHIVE_OK) fail("Cannot start the archive");
  }

  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) {
      std::error_code ec;
      fs::remove(out_, ec);
    }
  }

  // Writes the member `name` for the file at `path` (not followed when it is a link).
  void add(const fs::path& path, const std::string& name, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> e(libarchive().entry_new());
    if (!e) fail("archive_entry_new failed");
    libarchive().entry_set_pathname(e.get(), name.c_str());
    // Keeps the permission bits with setuid, setgid and sticky; the file type is set separately
    // below.
    libarchive().entry_set_perm(e.get(), st.st_mode & 07777);
    libarchive().entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (options_.root_owner) {
      libarchive().entry_set_uid(e.get(), 0);
      libarchive().entry_set_gid(e.get(), 0);
      libarchive().entry_set_uname(e.get(), "root");
      libarchive().entry_set_gname(e.get(), "root");
    } else {
      libarchive().entry_set_uid(e.get(), st.st_uid);
      libarchive().entry_set_gid(e.get(), st.st_gid);
    }
    if (S_ISDIR(st.st_mode)) {
      libarchive().entry_set_filetype(e.get(), AE_IFDIR);
      libarchive().entry_set_size(e.get(), 0);
      header(e.get());
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(path, ec);
      if (ec) throw std::runtime_error("Cannot read link " + path.string() + ": " + ec.message());
      libarchive().entry_set_filetype(e.get(), AE_IFLNK);
      libarchive().entry_set_symlink(e.get(), target.c_str());
      libarchive().entry_set_size(e.get(), 0);
      header(e.get());
    } else {
      // A replacement is read through its own descriptor, sized by what that file holds.
      fs::path source = path;
      off_t size = st.st_size;
      auto rel = relative_.find(name);
      // Only content and size come from the replacement. Mode, owner and time stay those of the
      // file it stands in for.
      if (rel != relative_.end()) source = rel->second;
      // O_NOFOLLOW makes open fail if the path has become a link since lstat, instead of reading
      // the link's target.
      int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (in < 0) throw std::runtime_error("Cannot read " + source.string() + ": " + std::strerror(errno));
      struct stat src {};
      if (source != path) {
        if (::fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
          ::close(in);
          throw std::runtime_error("Cannot read " + source.string() + ": not a regular file");
        }
        size = src.st_size;
      }
      libarchive().entry_set_filetype(e.get(), AE_IFREG);
      libarchive().entry_set_size(e.get(), size);
      // The descriptor is a plain int, so it has to be closed by hand before an error travels on.
      try {
        header(e.get());
        copy(in, source, size);
      } catch (...) {
        ::close(in);
        throw;
      }
      ::close(in);
    }
    ++members_;
  }

  std::uint64_t finish() {
    // Closing the archive writes its trailing bytes, so it must come before fstat for the size to
    // be complete.
    if (libarchive().write_close(a_.get()) != ARCHIVE_OK) fail("Cannot finish the archive");
    a_.reset();
    struct stat st {};
    std::uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A write error may be reported only at close. Setting fd_ to -1 keeps the destructor from
    // closing it again, and done_ is still false, so the file is removed.
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw std::runtime_error("Cannot write archive " + out_.string() + ": " + std::strerror(errno));
    }
    fd_ = -1;
    done_ = true;
    return size;
  }

  std::uint64_t members() const { return members_; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    // The text belongs to the handle; it is copied into the exception before unwinding can free
    // a_.
    const char* msg = a_ ? libarchive().error_string(a_.get()) : nullptr;
    throw std::runtime_error(what + (msg ? std::string(": ") + msg : std::string()));
  }

  void header(archive_entry* e) {
    // libarchive's codes fall with severity: ARCHIVE_OK is 0, ARCHIVE_WARN -20, and failures lie
    // below. A warning still adds the member.
    if (libarchive().write_header(a_.get(), e) < ARCHIVE_WARN)
      fail("Cannot add " + std::string(libarchive().entry_pathname(e)));
  }

  // Copies exactly `size` bytes: a file that grew is cut, one that shrank is padded, so the member
  // always matches its header.
  void copy(int in, const fs::path& path, off_t size) {
    std::vector<char> buf(256 * 1024);
    off_t left = size;
    while (left > 0) {
      ssize_t n = ::read(in, buf.data(), static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size()))));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
      }
      // The file ended early, so zeros fill the rest: with a size of 10 and 6 bytes read, left is
      // 4 and four zeros follow. Later rounds read end of file again until left is 0.
      if (n == 0) {
        std::fill(buf.begin(), buf.end(), 0);
        n = static_cast<ssize_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
      }
      if (libarchive().write_data(a_.get(), buf.data(), static_cast<size_t>(n)) < 0)
        fail("Cannot write " + path.string());
      left -= n;
    }
  }

  fs::path out_;
  // A reference, so the options must outlive the Writer.
  const FolderArchiveOptions& options_;
  std::map<std::string, fs::path> relative_;  // replacements by member name
  int fd_ = -1;
  std::unique_ptr<::archive, ArchiveFree> a_;
  std::uint64_t members_ = 0;
  bool done_ = false;
};

// Adds the entries of `dir` (whose path below the archived folder is `relative`) in name order.
void add_folder(Writer& w, const fs::path& dir, const std::string& relative, const std::string& top,
                const Exclusions& exclude, const FolderArchiveOptions& options) {
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop and is thrown after it, so a partial list is not archived as if
  // it were whole.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw std::runtime_error("Cannot list " + dir.string() + ": " + ec.message());
  // Directory order depends on the file system; sorting makes the order of members repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path path = dir / name;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is stored as a link and not descended
    // into, which also avoids loops.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
    }
    bool is_dir = S_ISDIR(st.st_mode);
    // Sockets, pipes and devices are skipped; opening a pipe for reading could block.
    if (!is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode) && !options.keep_links) continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    // Leaving here also skips the recursion, so an excluded folder takes its whole subtree with
    // it.
    if (exclude.excludes(rel, is_dir)) continue;
    std::string member = top.empty() ? rel : top + "/" + rel;
    // Without folder entries the folder is still walked, and only its files and links become
    // members.
    if (!is_dir || options.folder_entries) w.add(path, member, st);
    if (is_dir) add_folder(w, path, rel, top, exclude, options);
  }
}

}  // namespace

bool Exclusions::excludes(const std::string& relative, bool is_folder) const {
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) return false;
  for (const auto& p : paths) {
    std::vector<std::string> want = components(p);
    // Whole components are compared: "data/log" covers "data/log/a" but not "data/logs". The size
    // check keeps std::equal from reading past the end of parts.
    if (!want.empty() && want.size() <= parts.size() && std::equal(want.begin(), want.end(), parts.begin())) {
      return true;
    }
  }
  for (const auto& part : parts) {
    // A name matches at any depth, so a file below a folder of that name is excluded too.
    if (std::find(names.begin(), names.end(), part) != names.end()) return true;
  }
  for (const auto& suffix : suffixes) {
    // Suffixes look only at the last component. An empty one is passed over because it would match
    // every path.
    if (!suffix.empty() && str::ends_with(parts.back(), suffix)) return true;
  }
  // The custom rule is asked last, with the path in its normalised form.
  return custom && custom(str::join(parts, "/"), is_folder);
}

FolderArchiveStats write_folder_archive(const fs::path& folder, const fs::path& out,
                                        const FolderArchiveOptions& options) {
  struct stat st {};
  // stat follows links, so the archived folder may itself be reached through one, unlike the
  // entries inside it.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("Folder not found: " + folder.string());
  }
  std::string top = options.top_name;
  while (!top.empty() && top.back() == '/') top.pop_back();
  // A copy, so that top_name can be set without its trailing slashes: "app/" would otherwise give
  // names like "app//a.txt". It is declared before the Writer, which refers to it, and so is
  // destroyed after it.
  FolderArchiveOptions opts = options;
  opts.top_name = top;
  Writer w(out, opts);
  if (!top.empty() && opts.folder_entries) w.add(folder, top, st);
  add_folder(w, folder, "", top, opts.exclude, opts);
  for (const auto& more : opts.more_folders) {
    struct stat mst {};
    if (::stat(more.folder.c_str(), &mst) != 0 || !S_ISDIR(mst.st_mode)) {
      throw std::runtime_error("Folder not found: " + more.folder.string());
    }
    if (!more.top_name.empty() && opts.folder_entries) w.add(more.folder, more.top_name, mst);
    // Each further folder has its own top name and exclusions; links and folder entries follow the
    // shared options.
    add_folder(w, more.folder, "", more.top_name, more.exclude, opts);
  }
  for (const auto& [member, file] : opts.extra_files) {
    struct stat fst {};
    if (::stat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      throw std::runtime_error("Cannot read " + file.string() + ": not a regular file");
    }
    // The member name is used as given, without top_name, and no exclusion is applied.
    w.add(file, member, fst);
  }
  FolderArchiveStats stats;
  stats.members = w.members();
  // Has to come after the last add(); only its success makes the output file stay.
  stats.bytes = w.finish();
  return stats;
}

}  // namespace zom::archive
