/*
 * Checks a server folder as a Git working copy, makes the login user its owner where needed, and
 * commits version bumps into it. normalize_checkout_path judges the path as text before a command
 * runs; prepare_remote_git_checkout then probes the real folder, repairs ownership and registers
 * it with Git. commit_git_source_version starts with that preparation and uses the normalised root
 * it returns for its writes and its Git commands. Refused paths surface as CheckoutPathError,
 * failed commands as std::runtime_error.
 */
#include "services/deploy/git_source.h"

#include <array>
#include <cctype>

#include "base/strings.h"
#include "services/deploy/versions.h"
#include "services/git/git.h"
#include "services/remote/command.h"
#include "services/remote/commands/git_source.h"

namespace zom::deploy {

namespace {

// Folders that hold many projects: a working copy is always one level further down.
constexpr std::array<const char*, 7> kSharedParents = {"/srv", "/var",     "/home",        "/",
                                                       "/opt", "/srv/git", "/opt/projects"};
// These are compared with the first path segment as a whole, without a slash. "root" and names
// starting with "lib" are matched in is_system_path itself.
constexpr std::array<const char*, 9> kSystemFolders = {"etc", "usr",  "bin", "sbin", "boot",
                                                       "dev", "proc", "sys", "run"};

// The path must start with "/", because its first character is dropped unseen; both callers check
// this. Only the top segment decides: "/lib64/app" is refused through the "lib" prefix, while
// "/home/etc" passes because its top segment is "home".
bool is_system_path(const std::string& path) {
  auto parts = str::split(path.substr(1), '/');
  if (parts.empty()) return false;
  const std::string& top = parts[0];
  if (top == "root" || str::starts_with(top, "lib")) return true;
  for (const char* s : kSystemFolders)
    if (top == s) return true;
  return false;
}

std::string first_text(const remote::CommandResult& r, const std::string& fallback) {
  std::string err = str::trim(r.err);
  if (!err.empty()) return err;
  std::string out = str::trim(r.out);
  return out.empty() ? fallback : out;
}

// The empty string is refused too, so a blank line in the probe's output cannot pass as a uid.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Trailing slashes must go before the shared-parent comparison, which is exact: "/srv/git/"
// becomes "/srv/git" and is refused, while "/srv/git/app" passes. A lone "/" is stripped to
// nothing and already fails the absolute-path test.
std::string normalize_checkout_path(const std::string& folder) {
  std::string path = str::trim(folder);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    throw CheckoutPathError("Git Source working-copy path must be an absolute server path.");
  for (const auto& seg : str::split(path.substr(1), '/')) {
    if (seg.empty() || seg == "." || seg == "..")
      throw CheckoutPathError("Git Source working-copy path must not contain dot path segments.");
  }
  for (const char* shared : kSharedParents) {
    if (path == shared)
      throw CheckoutPathError("Git Source path must identify a project checkout, not a shared parent directory.");
  }
  if (is_system_path(path)) throw CheckoutPathError("Git Source working-copy path must not lie in a system directory.");
  return path;
}

std::string prepare_remote_git_checkout(remote::Session& session, const std::string& folder) {
  const std::string root = normalize_checkout_path(folder);
  using remote::Command;
  using remote::Word;
  const Word p(root);
  // Builds a guard that writes its reason to standard error and exits with the given code when the
  // test holds. first_text looks at standard error first, so the reason ends up in the exception's
  // message.
  auto refuse = [](Command test, const char* why, const char* code) {
    return remote::if_then(
        test, remote::sequence({Command{"echo", Word(std::string(why)), ">&2"}, Command{"exit", Word::bare(code)}}));
  };

  // A symbolic link is refused by name; readlink shows where the folder really is, so that a link
  // further up cannot lead into a system folder either.
  Command probe = remote::sequence({
      refuse(remote::bracket({"-L", p}), "the path is a symbolic link", "3"),
      remote::any({remote::bracket({"-d", p}), Command{"exit", "2"}}),
      remote::chain({Command{"id", "-u"}, Command{"id", "-g"},
                     remote::group(remote::any(
                         {Command{"stat", "-c", "%u", "--", p, "2>/dev/null"}, Command{"stat", "-f", "%u", "--", p}})),
                     remote::group(remote::or_true(Command{"readlink", "-f", "--", p}))}),
  });
  // The probe prints the login uid, its gid, the folder's owner uid and the resolved path, in that
  // order, and the parsing below relies on it. stat is tried with the GNU option first and the BSD
  // one second. A missing folder ends the probe with exit code 2.
  remote::CommandResult r = session.run(probe);
  if (r.exit_code != 0)
    throw std::runtime_error("Could not inspect remote Git checkout " + root + ": " +
                             first_text(r, "remote checkout is missing or inaccessible"));
  auto lines = str::split(str::trim(r.out), '\n');
  for (auto& l : lines) l = str::trim(l);
  // The fourth line is optional because a failing readlink is tolerated. The first three must be
  // plain numbers, since the uid and gid later enter the chown command as bare words.
  if (lines.size() < 3 || !all_digits(lines[0]) || !all_digits(lines[1]) || !all_digits(lines[2]))
    throw std::runtime_error("Could not determine ownership of remote Git checkout " + root + ".");
  // Repeats the system-folder test on the resolved path, before anything is changed. If "/srv/git"
  // links to "/etc", then "/srv/git/app" passes as text but resolves to "/etc/app" and is refused
  // here.
  if (lines.size() >= 4 && !lines[3].empty() && lines[3][0] == '/' && is_system_path(lines[3]))
    throw CheckoutPathError("Git Source working-copy path must not lie in a system directory.");
  const std::string& uid = lines[0];
  const std::string& gid = lines[1];
  const std::string& owner = lines[2];

  // Compares the uid of the top folder alone. With the output 1000, 1000, 0 the folder belongs to
  // root, and the tree is handed to 1000:1000.
  if (owner != uid) {
    // Only a working copy is handed over: a folder without .git is left as it is.
    Command repair = remote::sequence({
        refuse(remote::bracket({"!", "-e", Word(root + "/.git")}), "the folder holds no .git", "1"),
        Command{"chown", "-hR", Word::bare(uid + ":" + gid), "--", p},  // both all digits
    });
    // Giving files away needs root, hence sudo. The -h option changes symbolic links themselves
    // and not the files they point to, which may lie outside the working copy.
    remote::CommandResult fixed = session.run(repair, remote::ExecOptions{.sudo = true});
    if (fixed.exit_code != 0)
      throw std::runtime_error(
          "Remote Git checkout " + root + " is owned by uid " + owner + ", but the deployment user is uid " + uid +
          "; Tessaryn could not repair ownership: " + first_text(fixed, "ownership repair failed"));
  }

  // Runs without sudo because Git's global configuration belongs to the user who runs Git; as root
  // the entry would land in another user's file.
  remote::CommandResult trusted = session.run(remote::commands::trust_git_folder(root));
  if (trusted.exit_code != 0)
    throw std::runtime_error("Could not trust remote Git checkout " + root + ": " +
                             first_text(trusted, "Git safe.directory configuration failed"));
  return root;
}

void commit_git_source_version(remote::Session& session, const std::string& folder, const std::string& version,
                               const std::optional<std::string>& user, const std::optional<std::string>& note,
                               const std::string& bot_email) {
  const std::string root = prepare_remote_git_checkout(session, folder);
  session.put_text(version + "\n", root + "/VERSION");
  // A failing cat, as for a changelog that does not exist yet, is no error here: it counts as an
  // empty old text, and so does a blank file.
  remote::CommandResult old =
      session.run(remote::Command{"cat", "--", remote::Word::path(root + "/CHANGELOG.md"), "2>/dev/null"});
  std::string old_text = old.exit_code == 0 && !str::trim(old.out).empty() ? old.out : "";
  session.put_text(prepend_changelog_entry(changelog_entry(version, user, note, utc_date_today()), old_text),
                   root + "/CHANGELOG.md");

  using remote::Command;
  // The add names just the two files, so other unstaged edits in the working copy stay out of the
  // commit. The -c options set the identity for this one commit without touching the repository's
  // configuration. Pushing HEAD sends the current branch to the branch of the same name on origin.
  Command commit = remote::chain({
      Command{"cd", "--", remote::Word::path(root)},
      Command{"git", "add", "--", "VERSION", "CHANGELOG.md"},
      Command{"git", "-c", "user.name=Tessaryn", "-c", std::string("user.email=") + bot_email, "commit", "-m",
              std::string("Bump application version")},
      Command{"git", "push", "--end-of-options", "origin", "HEAD"},
  });
  remote::CommandResult r = session.run(commit);
  if (r.exit_code != 0) {
    // Git reports some refusals, such as "nothing to commit", on standard output, so that is used
    // when standard error is blank.
    std::string detail = str::trim(r.err).empty() ? str::trim(r.out) : str::trim(r.err);
    throw std::runtime_error("Could not commit/push Git Source version " + version + ": " + detail);
  }
}

}  // namespace zom::deploy
