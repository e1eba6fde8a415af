/*
 * Saves the installation's code as an archive, lays such an archive back over the tree, and keeps
 * a short series of saved ones in a rollback folder. One rule, snapshot_leaves_out, decides both
 * what a snapshot omits and what placing refuses, so the two sides stay in step. Placing extracts
 * and checks everything in a work folder before it touches the tree, then replaces file by file. A
 * write error midway leaves the files already replaced as they are, so the current code has to be
 * kept before an archive is placed.
 */
#include "features/system_update/code_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include "base/local_time.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/archive/safe_extract.h"
#include "services/archive/stays_here.h"

namespace zom::system_update {

namespace {

enum class Kind { Missing, Folder, File, Other };

// Looks at the entry itself and does not follow a link, so a link to a folder is Other, not
// Folder. Only ENOENT counts as missing; a permission error throws, so it can't pass for a free
// path.
Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    throw std::runtime_error("Cannot read " + p.string() + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;  // a link, a device, ...
}

// Every existing folder on the way from the root to `target` must be a folder
// (no link), and the target itself what the member is, or missing.
void check_way(const fs::path& root, const fs::path& target, bool is_folder, const std::string& member) {
  if (!app_paths::lies_within(target, root))
    throw ArchiveProblem("Archive member \"" + member + "\" refused: it leads out of the installation");
  const fs::path rel = target.lexically_relative(root);
  fs::path at = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    bool last = std::next(it) == rel.end();
    Kind k = kind_of(at);
    // Nothing can exist below a missing part, so the rest of the way needs no look.
    if (k == Kind::Missing) return;
    // For "app/a/b.py" with app/a a link, the walk stops here: writing through the link would land
    // wherever it points.
    if (!last && k != Kind::Folder)
      throw ArchiveProblem("Archive member \"" + member + "\" refused: " + at.string() + " is no folder");
    if (last && k != (is_folder ? Kind::Folder : Kind::File))
      throw ArchiveProblem("Archive member \"" + member + "\" refused: " + at.string() + " is of another kind");
  }
}

// Makes one level only, so callers go from the top down. A folder that already exists keeps its
// mode.
void make_folder(const fs::path& p) {
  if (kind_of(p) == Kind::Folder) return;
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create folder " + p.string() + ": " + std::strerror(errno));
  ::chmod(p.c_str(),
          0755);  // the backend's umask is 077; code folders are readable by all
}

// Copies `from` into a new file beside `target` and renames it into place.
void put_file(const fs::path& from, const fs::path& target) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("Cannot read " + from.string());
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // mkstemp replaces the X's in this string, so afterwards it holds the real name.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tessaryn-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("Cannot write beside " + target.string() + ": " + std::strerror(errno));
  // Always throws, so no code after a call to it runs. It closes only the output; the read loop
  // closes its input first.
  auto fail = [&](const std::string& what) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error(what + " " + target.string() + ": " + std::strerror(errno));
  };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("Cannot read the new");
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      fail("Cannot read the new");
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop goes on from what was done.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(in);
        fail("Cannot write");
      }
      done += w;
    }
  }
  ::close(in);
  // mkstemp creates the file as 0600, and fchmod ignores the umask. Only the owner's execute bit
  // counts: 0700 becomes 0755, 0640 becomes 0644.
  if (::fchmod(fd, (st.st_mode & 0100) ? 0755 : 0644) != 0) fail("Cannot write");
  // Carries over the modification time and leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(fd, times);
  // A delayed write error can surface at close, so it is checked while the old target is still in
  // place.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
  }
  // The rename swaps the file in one step: a reader opens either the old content or the new, never
  // half of it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Cannot replace " + target.string() + ": " + std::strerror(err));
  }
}

// Prefix and suffix take 21 characters together; a longer name is required so that something
// stands between them.
bool is_kept_name(const std::string& name) {
  return str::starts_with(name, "tessaryn-code-") && str::ends_with(name, ".tar.gz") &&
         name.size() > std::string("tessaryn-code-.tar.gz").size();
}

// Order, size and date all come from this one lstat result.
struct KeptFile {
  fs::path path;
  struct stat st {};
};

std::vector<KeptFile> kept_files(const fs::path& folder) {
  std::vector<KeptFile> out;
  if (kind_of(folder) != Kind::Folder) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    KeptFile k{entry.path()};
    // Links, foreign names and files that vanish during the listing are skipped without an error.
    if (!is_kept_name(name) || ::lstat(entry.path().c_str(), &k.st) != 0 || !S_ISREG(k.st.st_mode)) continue;
    out.push_back(k);
  }
  // Newest first, which the pruning in keep_current_code relies on; the name settles equal times
  // so that the order is stable.
  std::sort(out.begin(), out.end(), [](const KeptFile& a, const KeptFile& b) {
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    if (a.st.st_mtim.tv_nsec != b.st.st_mtim.tv_nsec) return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
    return a.path.filename() > b.path.filename();
  });
  return out;
}

std::string utc_iso(const struct timespec& t) {
  char frac[32];
  // Cuts to microseconds without rounding: 1234567 ns gives ".001234".
  std::snprintf(frac, sizeof frac, ".%06ld", t.tv_nsec / 1000);
  return local_time::format(local_time::sys_us(std::chrono::seconds(t.tv_sec)), "%Y-%m-%dT%H:%M:%S") + frac + "+00:00";
}

fs::path rollback_folder(const server_edition::SourceTree& tree) { return tree.root / kRollbackFolder; }

}  // namespace

bool snapshot_leaves_out(const std::string& archive_path, bool is_folder) {
  return server_edition::bundle_excludes(archive_path) || archive::stays_here(archive_path, is_folder);
}

void pack_snapshot(const server_edition::SourceTree& tree, const Paths& own, const fs::path& into) {
  std::string version = server_edition::read_version_file(tree.top("VERSION"));
  auto packed = server_edition::pack_source_tree(
      tree, version.empty() ? "0.0.0" : version, own,
      [](const std::string& archive_path, bool is_folder) { return snapshot_leaves_out(archive_path, is_folder); });
  // O_EXCL makes an existing file an error, so no earlier archive is overwritten.
  int out = ::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("Cannot create " + into.string() + ": " + std::strerror(errno));
  std::ifstream in(packed.archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool ok = static_cast<bool>(in) || in.eof();
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t w = ::write(out, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  if (::close(out) != 0) ok = false;
  // A partial file is removed, since its name could otherwise be listed as a kept archive.
  if (!ok) {
    ::unlink(into.c_str());
    throw std::runtime_error("Cannot write " + into.string());
  }
}

void place_archive(const server_edition::SourceTree& tree, const fs::path& archive, const fs::path& temp) {
  WorkFolder work(temp, "tessaryn-placing-");
  const fs::path staged = work.path() / "tree";
  try {
    // The execute bit must survive extraction because put_file derives the final mode from it.
    archive::safe_extract(archive, archive::ArchiveFormat::kTarGz, staged,
                          archive::ExtractLimits{.keep_executable = true});
  } catch (const archive::ArchiveRefused& e) {
    throw ArchiveProblem(e.what());
  } catch (const archive::ArchiveUnreadable& e) {
    throw ArchiveProblem(e.what());
  }

  struct Member {
    std::string path;
    fs::path staged, target;
    bool folder;
  };
  std::vector<Member> members;
  for (auto it = fs::recursive_directory_iterator(staged); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(staged).generic_string();
    bool folder = it->is_directory();
    std::string first = rel.substr(0, rel.find('/'));
    // "VERSION" counts only as a top-level file; "VERSION/x" is refused, as is any other top-level
    // name.
    if (!(first == "app" || first == "install" || (rel == "VERSION" && !folder)))
      throw ArchiveProblem("Archive member \"" + rel + "\" refused: only app/, install/ and VERSION are taken");
    if (snapshot_leaves_out(rel, folder))
      throw ArchiveProblem("Archive member \"" + rel + "\" refused: it is not part of a source snapshot");
    members.push_back({rel, it->path(), tree.top(rel), folder});
  }
  if (std::none_of(members.begin(), members.end(), [](const Member& m) { return str::starts_with(m.path, "app/"); }))
    throw ArchiveProblem("the archive holds no app/ files");
  // A folder's path is a prefix of its children's, so "app" sorts before "app/x.py" and is made
  // first.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.path < b.path; });
  // A separate pass, so that a refusal of the last member still leaves the tree unchanged.
  for (const auto& m : members) check_way(tree.root, m.target, m.folder, m.path);

  for (const auto& m : members) {
    if (m.folder) {
      make_folder(m.target);
      continue;
    }
    // Folders the archive does not list (it holds no folder entries).
    fs::path rel = m.target.parent_path().lexically_relative(tree.root);
    fs::path at = tree.root;
    for (const auto& part : rel) {
      at /= part;
      make_folder(at);
    }
    put_file(m.staged, m.target);
  }
}

fs::path keep_current_code(const server_edition::SourceTree& tree, const Paths& own) {
  const fs::path folder = rollback_folder(tree);
  Kind k = kind_of(folder);
  if (k == Kind::Missing) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Cannot create " + folder.string() + ": " + std::strerror(errno));
  } else if (k != Kind::Folder) {
    throw std::runtime_error(folder.string() + " is no folder");
  }
  // Set on every call, since a folder that already existed may be open to others.
  if (::chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("Cannot protect " + folder.string() + ": " + std::strerror(errno));

  const std::string stamp = local_time::format(local_time::now_utc(), "%Y%m%dT%H%M%SZ");
  // Two archives within one second get "-2", "-3", ... after the stamp.
  fs::path target = folder / ("tessaryn-code-" + stamp + ".tar.gz");
  for (int n = 2; kind_of(target) != Kind::Missing; ++n)
    target = folder / ("tessaryn-code-" + std::string(stamp) + "-" + std::to_string(n) + ".tar.gz");
  // Packs before pruning, so a failed snapshot costs no older archive.
  pack_snapshot(tree, own, target);

  auto kept = kept_files(folder);
  // With six archives only index 5, the oldest, goes. A removal that fails is ignored, and the
  // next call tries again.
  for (size_t i = kKeptArchives; i < kept.size(); ++i) {
    std::error_code ec;
    fs::remove(kept[i].path, ec);
  }
  return target;
}

std::vector<KeptArchive> kept_archives(const server_edition::SourceTree& tree) {
  std::vector<KeptArchive> out;
  for (const auto& k : kept_files(rollback_folder(tree)))
    out.push_back({k.path.filename().string(), static_cast<std::uint64_t>(k.st.st_size), utc_iso(k.st.st_mtim)});
  return out;
}

std::optional<fs::path> find_kept_archive(const server_edition::SourceTree& tree, const std::string& filename) {
  // The name pattern alone would let "tessaryn-code-/../x.tar.gz" through, hence the ban on
  // separators. A NUL would cut the path short in the system calls.
  if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\\') != std::string::npos || filename.find('\0') != std::string::npos || !is_kept_name(filename))
    return std::nullopt;
  const fs::path folder = rollback_folder(tree);
  if (kind_of(folder) != Kind::Folder) return std::nullopt;
  fs::path p = folder / filename;
  if (kind_of(p) != Kind::File) return std::nullopt;
  return p;
}

}  // namespace zom::system_update
