/*
 * Copies an extracted snapshot over a folder and, for a git working copy, commits and pushes the
 * outcome. The tree work runs in two passes: copying first, then, in a mirror, deleting what the
 * source lacks; both skip paths by the same kept-apart rule. The git flow checks out the branch
 * before mirroring, so the snapshot shows up as changes against that branch. Its git steps draw on
 * one shared deadline. Copy errors are thrown, and the git flow turns them into a failed result,
 * just as it does with a failing git step.
 */
#include "services/deploy/team_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>

#include "base/local_time.h"
#include "services/archive/snapshot_tar.h"
#include "services/git/git.h"

namespace zom::deploy {

namespace fs = std::filesystem;

namespace {

// Compares whole path components at any depth: "lib/.git/config" matches, ".gitignore" does not.
bool has_git_part(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == ".git") return true;
  return false;
}

// Neither copied nor removed: version-control data and what snapshots leave out.
bool kept_apart(const fs::path& rel) { return has_git_part(rel) || archive::snapshot_leaves_out(rel.generic_string()); }

// The caller has seen a regular file here; O_NOFOLLOW makes the open fail if a link has taken its
// place since.
void copy_file(const fs::path& from, const fs::path& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("Cannot read " + from.string() + ": " + std::strerror(errno));
  ::unlink(to.c_str());  // a link or an old file at that place goes; the new file is our own
  // O_EXCL refuses whatever appears at the path after the unlink, so the data goes only into a
  // newly made file. The umask may narrow the mode given here, hence the fchmod after the data is
  // written.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("Cannot write " + to.string() + ": " + std::strerror(errno));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may take fewer bytes than asked: with n = 100 and a first write of 60, the next one
    // starts at offset 60 with 40 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(in);
        ::close(out);
        throw std::runtime_error("Cannot write " + to.string() + ": " + std::strerror(errno));
      }
      done += w;
    }
  }
  ::fchmod(out, st.st_mode & 0777);
  // Only the modification time is carried over; UTIME_OMIT leaves the access time alone. This has
  // to follow the last write, which would set a new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(out, times);
  ::close(in);
  ::close(out);
}

void copy_folder(const fs::path& src, const fs::path& dst, const fs::path& rel, const TreeCopyOptions& o,
                 TreeCopyStats& stats) {
  std::error_code ec;
  for (fs::directory_iterator it(src / rel, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path r = rel / it->path().filename();
    if (kept_apart(r)) continue;
    struct stat st {
    }, dt{};
    // An entry that vanished since the listing is passed over.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    fs::path to = dst / r;
    // `dt` describes the destination entry only when `exists` is true. lstat looks at a link
    // itself, so a dangling link counts as existing.
    bool exists = ::lstat(to.c_str(), &dt) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (exists && !S_ISDIR(dt.st_mode)) {
        // A link where a folder belongs is the one case that depends on the mode: a plain copy
        // records it and skips the subtree, a mirror removes the link and makes a real folder. Any
        // other non-folder in the way is removed in both modes.
        if (!o.remove_missing && S_ISLNK(dt.st_mode)) {  // never written through
          stats.skipped.push_back(r.generic_string());
          continue;
        }
        fs::remove(to);
        exists = false;
      }
      // The owner always gets full access, since files must be created inside: a source folder of
      // mode 0555 is requested as 0755. A folder that already exists keeps its mode.
      if (!exists && ::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0)
        throw std::runtime_error("Cannot create folder " + to.string() + ": " + std::strerror(errno));
      copy_folder(src, dst, r, o, stats);
    } else if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(it->path());
      // create_symlink fails on an existing path, so the old entry goes first; for a link,
      // remove_all deletes the link and not its target.
      if (exists) fs::remove_all(to);
      fs::create_symlink(target, to);
      ++stats.files;
    } else if (S_ISREG(st.st_mode)) {
      // copy_file clears the place with unlink, which cannot remove a folder.
      if (exists && S_ISDIR(dt.st_mode)) fs::remove_all(to);
      copy_file(it->path(), to, st);
      ++stats.files;
    }
  }
  // A failed listing ends the loop with `ec` set. Throwing here also keeps copy_tree from reaching
  // its removal pass.
  if (ec) throw std::runtime_error("Cannot list " + (src / rel).string() + ": " + ec.message());
}

// Removes what `src` lacks below `rel` of `dst` (a real folder), leaving kept-apart paths alone: a
// folder the snapshot lacks goes only once nothing kept apart is left in it.
void remove_missing(const fs::path& src, const fs::path& dst, const fs::path& rel, TreeCopyStats& stats) {
  std::error_code ec;
  // Names are collected before anything is deleted, because it is unspecified whether a directory
  // iterator notices entries removed while it runs.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dst / rel, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(rel / it->path().filename());
  for (const auto& r : entries) {
    if (kept_apart(r)) continue;
    struct stat st {
    }, dt{};
    if (::lstat((dst / r).c_str(), &dt) != 0) continue;
    bool in_src = ::lstat((src / r).c_str(), &st) == 0;
    if (S_ISDIR(dt.st_mode)) {
      if (in_src && S_ISDIR(st.st_mode)) {
        remove_missing(src, dst, r, stats);
      } else if (!in_src) {
        remove_missing(src, dst, r, stats);
        // rmdir succeeds only on an empty folder. With "old/a.txt" and "old/.git" in the
        // destination and no "old" in the source, a.txt is unlinked, rmdir fails, "old" stays and
        // `removed` grows by one.
        if (::rmdir((dst / r).c_str()) == 0) ++stats.removed;
      }
    } else if (!in_src) {
      if (::unlink((dst / r).c_str()) == 0) ++stats.removed;
    }
  }
}

}  // namespace

std::string utc_stamp(const char* format) { return local_time::format(local_time::now_utc(), format); }

std::vector<std::string> snapshot_pathspec_exclusions() {
  std::vector<std::string> out;
  for (const char* name : {".git", "node_modules", "__pycache__", ".DS_Store", ".tessaryn-rollback", "project_plugins",
                           "storage", "uploads"}) {
    // Two patterns per name: the first matches an entry of that name at any depth, the second
    // everything below it.
    out.push_back(std::string(":(exclude,glob)**/") + name);
    out.push_back(std::string(":(exclude,glob)**/") + name + "/**");
  }
  for (const char* base : {".env", ".env.*", "*.db", "*.sqlite", "*.sqlite3", "*.db-journal", "*.db-wal", "*.db-shm"})
    out.push_back(std::string(":(exclude,glob,icase)**/") + base);
  out.push_back(":(exclude,glob)server/zom/data/**");
  return out;
}

TreeCopyStats copy_tree(const fs::path& src, const fs::path& dst, const TreeCopyOptions& options) {
  TreeCopyStats stats;
  copy_folder(src, dst, "", options, stats);
  if (options.remove_missing) remove_missing(src, dst, "", stats);
  return stats;
}

ReceiveResult commit_received_snapshot(const git::Runner& git, const fs::path& folder, const fs::path& snapshot_root,
                                       const std::string& branch, const std::string& message,
                                       const std::string& bot_email, const fs::path& known_hosts,
                                       std::chrono::milliseconds budget) {
  using clock = std::chrono::steady_clock;
  // One deadline covers all steps, so a slow checkout leaves less time for the push. `left` never
  // goes below 1 ms, which keeps a zero or negative timeout from reaching run_git.
  const auto deadline = clock::now() + budget;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };
  auto failed = [](const std::string& step, const git::GitResult& r) {
    return ReceiveResult{false, "", step + ": " + r.text()};
  };
  // The trailing "--" makes git read the name as a branch and not as a path. Any failure leads to
  // the attempt to create the branch, and the error reported is the one from that second attempt.
  if (!git::run_git(git, folder, {"checkout", branch, "--"}, left()).ok()) {
    git::GitResult r = git::run_git(git, folder, {"checkout", "-b", branch, "--"}, left());
    if (!r.ok()) return failed("git checkout failed", r);
  }
  try {
    copy_tree(snapshot_root, folder, {.remove_missing = true});
  } catch (const std::exception& e) {
    return {false, "", std::string("Could not update the working copy: ") + e.what()};
  }
  // The copy is not bound by a git timeout, so the deadline is checked once it returns.
  if (clock::now() >= deadline) return {false, "", "receive-and-commit timed out after 120s"};
  std::vector<std::string> commit = git::commit_identity(git, folder, git::Author::kUserElseProduct, bot_email);
  // What snapshots leave out is never staged here, even where the working copy has no ignore line for it.
  std::vector<std::string> add = {"add", "-A", "--", "."};
  for (const auto& p : snapshot_pathspec_exclusions()) add.push_back(p);
  if (git::GitResult r = git::run_git(git, folder, add, left()); !r.ok()) return failed("git add failed", r);
  git::GitResult staged = git::run_git(git, folder, {"diff", "--cached", "--quiet"}, left());
  // With --quiet, git diff exits with 1 when something is staged and 0 when nothing is; other
  // codes are real failures.
  if (staged.code == 1) {
    commit.insert(commit.end(), {"commit", "-m", message});
    if (git::GitResult r = git::run_git(git, folder, commit, left()); !r.ok()) return failed("git commit failed", r);
  } else if (!staged.ok()) {
    return failed("git diff failed", staged);
  }
  // The push runs even without a new commit, so a commit left behind by an earlier failed push
  // still goes out.
  if (git::GitResult r = git::run_git(git, folder, {"push", "origin", "HEAD"}, left(), {.known_hosts = known_hosts});
      !r.ok())
    return failed("git push failed", r);
  git::GitResult head = git::run_git(git, folder, {"rev-parse", "--short", "HEAD"}, left());
  if (!head.ok()) return failed("git rev-parse failed", head);
  return {true, head.out, ""};
}

}  // namespace zom::deploy
