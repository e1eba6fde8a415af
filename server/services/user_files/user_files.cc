/*
 * Finds where a path below a root really lands, and creates, edits or replaces the file there.
 * resolved_root makes the root free of links, follow_links does the same for the target, and
 * contained compares the two; missing folders are made only after that check. Edits and whole
 * replacements are written through state_file, while create_user_file opens and writes its file
 * itself. create_public_folders stands apart: it takes no root and checks no containment.
 */
#include "services/user_files/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/json_reader.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/projects/allowed_roots.h"

namespace zom::user_files {

namespace fs = std::filesystem;

namespace {

// Counted over the whole walk, not per component, so a loop such as a -> b -> a ends in an error.
constexpr int kMaxLinkHops = 40;

// The absolute path with every symbolic link on it followed, also where the rest does not exist
// yet (a dangling link leads to where it points). No component of the answer is a link.
fs::path follow_links(const fs::path& absolute) {
  const fs::path rest = absolute.relative_path();
  std::deque<fs::path> todo(rest.begin(), rest.end());
  fs::path out = "/";
  int hops = 0;
  while (!todo.empty()) {
    fs::path part = std::move(todo.front());
    todo.pop_front();
    // A trailing slash gives an empty last component.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `out` is already free of links, so ".." leaves the folder a link led to, not the one
      // holding the link: with l -> /p/a/b, "/p/l/../x" is /p/a/x. At "/" it stays there.
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) throw UserFileWriteError(next.string() + ": " + std::strerror(ELOOP));
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) throw UserFileWriteError(next.string() + ": " + ec.message());
      // A relative target goes on from `out`, which is still the folder holding the link.
      if (target.is_absolute()) out = "/";
      const fs::path target_rest = target.relative_path();
      // The target's parts go before what is left, so links among them are followed too. For
      // /p/l/x with l -> d/e the queue becomes d, e, x.
      todo.insert(todo.begin(), target_rest.begin(), target_rest.end());
      continue;
    }
    out = std::move(next);
  }
  return out;
}

// Creates the missing folders of `folder` (which lies inside `root`) 0755, whatever the backend's umask:
// what it makes in a user's folders is the user's to read like the rest.
void make_user_folders(const fs::path& root, const fs::path& folder) {
  if (folder == root || !app_paths::lies_within(folder, root)) return;
  std::vector<fs::path> missing;
  // Collects from the deepest folder up to the first that exists. With /p/a present, /p/a/b/c
  // gives c, b; the loop below runs backwards to make b before c.
  for (fs::path p = folder; p != root && !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means someone else made it meanwhile. The chmod is needed because mkdir obeys the
    // umask: 0755 under 077 would come out as 0700.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      throw UserFileWriteError(it->string() + ": " + std::strerror(errno));
    ::chmod(it->c_str(), 0755);
  }
}

fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  // Without this, a root reached through a link would never contain its own files, whose paths are
  // resolved.
  fs::path r = fs::canonical(root, ec);  // an absolute folder: the caller expanded "~"
  if (ec) throw UserFileWriteError(root.string() + ": " + ec.message());
  return r;
}

// `relative` under the resolved root, links followed, refused when it leaves the root (or, unless
// `root_too`, is the root itself).
fs::path contained(const fs::path& root, const fs::path& relative, bool root_too = false) {
  // An absolute `relative` replaces the root in this join, so it has to pass the same check below.
  fs::path target = follow_links(root / relative);
  if (!app_paths::lies_within(target, root) || (target == root && !root_too)) {
    throw UserFileOutsideRoot((root / relative).string() + " leads outside " + root.string());
  }
  return target;
}

}  // namespace

fs::path cursor_home(const fs::path& home) { return home / ".cursor"; }

fs::path resolve_user_file(const fs::path& root, const fs::path& relative) {
  return contained(resolved_root(root), relative);
}

fs::path resolve_user_path(const fs::path& root, const fs::path& relative) {
  return contained(resolved_root(root), relative, true);
}

bool create_user_folder(const fs::path& root, const fs::path& relative) {
  fs::path base = resolved_root(root);
  fs::path folder = contained(base, relative, true);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return false;
  make_user_folders(base, folder);
  return true;
}

bool update_user_text(const fs::path& root, const fs::path& relative,
                      const std::function<std::optional<std::string>(const std::optional<std::string>&)>& mutate) {
  fs::path base = resolved_root(root);
  fs::path target = contained(base, relative);
  // Tells an exception of `mutate`, rethrown with its own type, from a failure of the writing
  // around it, which becomes UserFileWriteError.
  bool in_mutate = false;
  try {
    return state_file::update_text(
        target,
        [&](const std::optional<std::string>& current) {
          in_mutate = true;
          std::optional<std::string> next = mutate(current);
          in_mutate = false;
          // Folders are made this late so that an edit that changes nothing leaves no empty ones
          // behind. An empty new text still differs from no file.
          if (next && next != current) make_user_folders(base, target.parent_path());
          return next;
        },
        state_file::WriteOptions{.keep_mode = true, .mode = 0644});
  } catch (const state_file::ReadError& e) {
    throw UserFileReadError(target.string() + ": " + e.what());
  } catch (const std::runtime_error& e) {
    if (in_mutate) throw;
    throw UserFileWriteError(e.what());
  }
}

bool update_user_json(const fs::path& root, const fs::path& relative, const std::function<bool(json&)>& mutate) {
  return update_user_text(root, relative, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    json value = json::object();
    if (current) {
      try {
        value = json_reader::parse<json>(*current);
      } catch (const json_reader::Error& e) {
        // Thrown inside the callback of update_user_text, so it passes through with its type.
        throw UserFileReadError(e.what());
      }
      if (!value.is_object()) throw UserFileReadError("the file does not hold a JSON object");
    }
    if (!mutate(value)) return std::nullopt;
    // Texts are compared, not values: a file laid out differently is rewritten even if `mutate`
    // changed nothing but answered true.
    return json_file_text(value);
  });
}

bool create_user_file(const fs::path& root, const fs::path& relative, const std::string& text) {
  fs::path base = resolved_root(root);
  // Only the folder is resolved; the last name is left alone so that open() meets a link there
  // itself.
  fs::path folder = relative.has_parent_path() ? contained(base, relative.parent_path()) : base;
  fs::path target = folder / relative.filename();
  make_user_folders(base, folder);
  // The umask cuts this mode as well, to 0600 under 077, hence the fchmod after it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw UserFileWriteError(target.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0644);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may change errno. The partial file is removed, or a
      // second try would be answered with false.
      int err = errno;
      ::close(fd);
      ::unlink(target.c_str());
      throw UserFileWriteError(target.string() + ": " + std::strerror(err));
    }
    // write may take only part: after 4 of 10 bytes, 6 are left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw UserFileWriteError(target.string() + ": " + std::strerror(errno));
  return true;
}

void write_user_file(const fs::path& root, const fs::path& relative, const std::string& text, unsigned mode) {
  fs::path base = resolved_root(root);
  fs::path target = contained(base, relative);
  make_user_folders(base, target.parent_path());
  try {
    // 0600 & 077 is 0 and counts as secret; 0644 & 077 is 044 and does not.
    state_file::write_text(target, text, state_file::WriteOptions{.secret = (mode & 077) == 0, .mode = mode});
  } catch (const std::runtime_error& e) {
    throw UserFileWriteError(e.what());
  }
}

void create_public_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents come first; the recursion ends at an existing folder, at "/" or at a relative path's
  // first name.
  if (dir.has_parent_path() && dir.parent_path() != dir) create_public_folders(dir.parent_path());
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
    return;
  }
  int err = errno;
  if (err == EEXIST && fs::is_directory(dir, ec)) return;  // made meanwhile by someone else
  // When something other than a folder holds the name, "not a directory" tells more than "exists".
  throw fs::filesystem_error("Could not create folder", dir,
                             std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()));
}

std::string json_file_text(const json& value) {
  // Non-ASCII text is written as it is, and invalid UTF-8 is replaced instead of making dump()
  // throw.
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace zom::user_files
