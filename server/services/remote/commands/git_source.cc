/*
 * Builds the shell scripts that provision, clone, pull and commit to a self-hosted Git working
 * copy; they are composed here and run by the caller. Small helpers each return one step, and the
 * public functions join them with chain, so a failed step ends the script unless or_true or any
 * absorbs it. String literals reach the shell as written, which lets redirections through, while
 * std::string values are quoted; a value from outside must therefore never be passed as a bare
 * literal. Steps built with git() act on the current folder and rely on an earlier cd, while
 * git_in names its folder itself.
 */
#include "services/remote/commands/git_source.h"

namespace zom::remote::commands {

namespace {

// git with the ext transport off (a repository's configuration cannot run programs through it).
Command git(std::initializer_list<Word> args) {
  Command c{"git", "-c", "protocol.ext.allow=never"};
  c.add(args);
  return c;
}

// -c and -C are options of git itself and have to stand before the subcommand, so the caller's
// words are appended last.
Command git_in(const std::string& folder, std::initializer_list<Word> args) {
  Command c{"git", "-c", "protocol.ext.allow=never", "-C", Word::path(folder)};
  c.add(args);
  return c;
}

// The folder is quoted and the suffix is not, and the shell reads both as one word:
// '/srv/app'/.git.
Word dot_git(const std::string& folder) { return Word::joined({Word::path(folder), "/.git"}); }

Command fail_with(const std::string& text) { return sequence({Command{"echo", text, ">&2"}, Command{"exit", "1"}}); }

// user.name and user.email of the bot where the repository (or the user) has none.
Command bot_identity(const std::string& email) {
  // Reading the setting also finds a global identity, so the bot's is written just where none
  // applies, and then to the repository alone. There is no -C here, so the script must have
  // entered the folder already. The name is wrapped in std::string to be quoted; as a raw literal
  // its space would split it in two.
  return chain(
      {any({Command{"git", "config", "user.name", ">/dev/null"},
            Command{"git", "config", "user.name", std::string(kSnapshotBotName)}}),
       any({Command{"git", "config", "user.email", ">/dev/null"}, Command{"git", "config", "user.email", email}})});
}

// A fresh repository in `folder` with the bot identity.
Command init_with_identity(const std::string& folder, const std::string& email) {
  return chain({git({"init", "-q", "--", Word::path(folder)}),
                git_in(folder, {"config", "user.name", std::string(kSnapshotBotName)}),
                git_in(folder, {"config", "user.email", email})});
}

// Clones `bare` into `folder`; when that fails, a fresh repository there with `bare` as origin.
Command clone_or_init(const std::string& bare, const std::string& folder) {
  // git clone refuses a folder that already has content; git init accepts it, so the fallback
  // keeps those files and adds origin by hand. An origin that exists already makes "remote add"
  // fail, which or_true tolerates.
  return any({Command{"git", "-c", "protocol.ext.allow=never", "clone", "-q", "--", Word::path(bare),
                      Word::path(folder), "2>/dev/null"},
              chain({git({"init", "-q", "--", Word::path(folder)}),
                     or_true(git_in(folder, {"remote", "add", "origin", Word::path(bare)}))})});
}

// Without .git: the first bare repository "<repo>.git" that exists in the known parents is cloned,
// none gives a fresh repository.
Command make_working_copy(const SnapshotApplyParams& p) {
  Command otherwise = init_with_identity(p.folder, p.bot_email);
  // The nested conditions are built from the inside out, so walking the parents backwards puts the
  // first one outermost, where it is tested first. With /srv/git and /home/git the script checks
  // /srv/git, then /home/git, and then makes a fresh repository.
  for (auto it = p.bare_parents.rbegin(); it != p.bare_parents.rend(); ++it) {
    std::string bare = *it + "/" + p.repo_name + ".git";
    otherwise = if_then(bracket({"-d", Word::path(bare)}), clone_or_init(bare, p.folder), otherwise);
  }
  return if_then(bracket({"!", "-d", dot_git(p.folder)}), otherwise);
}

Command mirror(const SnapshotApplyParams& p) {
  // --delete removes what the snapshot lacks, but rsync does not delete excluded paths on the
  // receiving side. That is what keeps .git and the files left out of snapshots in place.
  Command rsync{"rsync", "-a", "--delete", "--exclude=.git/"};
  for (const auto& e : p.rsync_excludes) rsync.add(Word("--exclude=" + e));
  // The slash after the source makes rsync copy the contents of the scratch folder rather than the
  // folder itself; "/." does the same for cp, hidden entries included.
  rsync.add({Word::joined({Word::path(p.scratch), "/"}), Word::joined({Word::path(p.folder), "/"})});
  return if_then(
      Command{"command", "-v", "rsync", ">/dev/null", "2>&1"}, rsync,
      Command{"cp", "-a", Word::joined({Word::path(p.scratch), "/."}), Word::joined({Word::path(p.folder), "/"})});
}

Command extract(const SnapshotApplyParams& p) {
  // tar -C needs an existing folder, hence the mkdir. Run as root, tar would otherwise restore the
  // owners recorded in the archive.
  return chain({Command{"mkdir", "-p", "--", Word::path(p.scratch)},
                Command{"tar", "--no-same-owner", "-xzf", Word::path(p.archive), "-C", Word::path(p.scratch)}});
}

Command commit_staged(const SnapshotApplyParams& p) {
  // The exclusions follow "." as further pathspecs and subtract from it. Because "." is the
  // current folder, this must run after the cd.
  Command add = git({"add", "-A", "--", "."});
  for (const auto& pathspec : p.add_exclusions) add.add(Word(pathspec));
  // diff --cached --quiet succeeds when nothing is staged, so the commit is skipped; running it
  // anyway would fail and stop the chain before the push.
  return chain({add, any({git({"diff", "--cached", "--quiet"}), git({"commit", "-q", "-m", p.message})})});
}

// Pull with rebase when origin has the branch (a new bare repository has none yet), then push it.
Command pull_rebase_and_push(const std::string& branch) {
  // The full ref matters: ls-remote matches trailing path parts, so a bare "main" would also find
  // refs/heads/feature/main. Rebasing puts the new commit on top of what origin has, so the push
  // can fast-forward.
  return chain({if_then(git({"ls-remote", "--exit-code", "--heads", "origin", "refs/heads/" + branch, ">/dev/null"}),
                        git({"pull", "-q", "--rebase", "origin", branch})),
                git({"push", "-q", "origin", branch})});
}

}  // namespace

Command trust_git_folder(const std::string& folder) {
  // grep compares whole lines as fixed text, so a listed /srv/app2 does not count as /srv/app and
  // dots match just dots. A missing setting gives grep no input, and the folder is added.
  return any({pipe({Command{"git", "config", "--global", "--get-all", "safe.directory"},
                    Command{"grep", "-qxF", "--", folder}}),
              Command{"git", "config", "--global", "--add", "safe.directory", folder}});
}

Command provision_git_folders(const GitSourceLayout& l, const std::string& login_user) {
  // The script is constant text, and the values follow as arguments, so the inner bash never
  // parses them as code. "tessaryn" becomes $0 and the five words after it $1 to $5, in the order
  // the script's second line assigns them. Under set -e a failing command ends the script, except
  // where "||" follows. The git user is looked up again after useradd, because that step may have
  // failed; an empty group then sends ownership to the login user.
  return Command{"bash",
                 "-c",
                 Word(std::string(R"SH(set -e
git_root="$1"; deploy_root="$2"; bare="$3"; work="$4"; user="$5"
if ! id -u git >/dev/null 2>&1; then
  useradd -m -s /bin/bash git || echo "[bootstrap:warn] The user git could not be made; the repository goes to $user." >&2
fi
group=""
if id -u git >/dev/null 2>&1; then group="$(id -gn git)"; fi
mkdir -p -- "$git_root" "$deploy_root"
if [ -n "$group" ]; then chown "git:$group" -- "$git_root" || true; fi
chmod 755 -- "$git_root" || true
if [ ! -d "$bare" ]; then
  git -c protocol.ext.allow=never init -q --bare --shared=group -- "$bare"
  if [ -n "$group" ]; then chown -R "git:$group" -- "$bare"; else chown -R -- "$user" "$bare"; fi
fi
if [ -n "$group" ] && [ "$user" != root ] && ! id -nG -- "$user" | tr ' ' '
' | grep -qxF -- "$group"; then
  usermod -a -G "$group" -- "$user"
  echo "[bootstrap] $user joined the group $group of the repositories."
fi
if [ ! -e "$work" ]; then
  mkdir -p -- "$work"
  chown -- "$user:" "$work"
fi
)SH")),
                 "tessaryn",
                 Word::path(l.git_root),
                 Word::path(l.deploy_root),
                 Word::path(l.bare),
                 Word::path(l.work),
                 Word(login_user)};
}

Command provision_own_git_folders(const GitSourceLayout& l) {
  return chain({
      Command{"mkdir", "-p", "--", Word::path(l.git_root), Word::path(l.deploy_root)},
      if_then(bracket({"!", "-d", Word::path(l.bare)}), git({"init", "-q", "--bare", "--", Word::path(l.bare)})),
  });
}

Command bootstrap_git_source(const GitSourceLayout& l) {
  // git refuses a repository owned by another user unless it is listed as safe, so the bare one is
  // listed before the clone and the working copy before its origin is changed. set-url fails
  // without an origin, and then "add" creates it. The marker comes last, so it is printed only
  // once the steps before it have passed.
  return chain({
      or_true(trust_git_folder(l.bare)),
      if_then(bracket({"!", "-d", dot_git(l.work)}),
              git({"clone", "-q", "--", Word::path(l.bare), Word::path(l.work)})),
      or_true(trust_git_folder(l.work)),
      any({git_in(l.work, {"remote", "set-url", "origin", Word::path(l.bare)}),
           git_in(l.work, {"remote", "add", "origin", Word::path(l.bare)})}),
      Command{"echo", "TESSARYN_BOOTSTRAP_OK"},
  });
}

Command sync_git_source(const std::string& folder, const std::string& branch) {
  // The fetch comes before the checkout so that a branch known only to origin can be checked out.
  // The "--" after the name keeps it from being taken for a file. A local history that has
  // diverged fails the fast-forward pull, and no id is printed.
  return chain({
      if_then(bracket({"!", "-d", dot_git(folder)}),
              fail_with("Folder is not a git repository or permission denied: " + folder)),
      git_in(folder, {"fetch", "-q", "--all", "--prune"}),
      git_in(folder, {"checkout", "-q", branch, "--"}),
      git_in(folder, {"pull", "-q", "--ff-only", "origin", branch}),
      git_in(folder, {"rev-parse", "--short", "HEAD"}),
  });
}

Command apply_snapshot(SnapshotApply kind, const SnapshotApplyParams& p) {
  Command enter{"cd", "--", Word::path(p.folder)};
  // Extracting and mirroring come before the cd, and the git steps after it depend on it. A fresh
  // repository has no branch to check out, so the first checkout fails quietly and -b creates it.
  // Without an origin the commit stays local.
  if (kind == SnapshotApply::kCommit) {
    return chain({
        or_true(trust_git_folder(p.folder)),
        make_working_copy(p),
        extract(p),
        mirror(p),
        enter,
        bot_identity(p.bot_email),
        any({git({"checkout", "-q", p.branch, "--", "2>/dev/null"}), git({"checkout", "-q", "-b", p.branch})}),
        commit_staged(p),
        if_then(Command{"git", "remote", "get-url", "origin", ">/dev/null", "2>&1"}, pull_rebase_and_push(p.branch)),
        git({"rev-parse", "--short", "HEAD"}),
    });
  }
  // The .git test comes first, so a refused folder is left untouched and nothing is extracted.
  // Unlike the branch above, the pull and push are unconditional, so a missing origin fails the
  // script.
  return chain({
      if_then(bracket({"!", "-d", dot_git(p.folder)}),
              fail_with("Folder is not a git repository or permission denied: " + p.folder)),
      extract(p),
      mirror(p),
      enter,
      any({git({"checkout", "-q", p.branch, "--"}), git({"checkout", "-q", "-b", p.branch})}),
      bot_identity(p.bot_email),
      commit_staged(p),
      pull_rebase_and_push(p.branch),
      git({"fetch", "-q", "--all", "--prune"}),
      git({"pull", "-q", "--ff-only", "origin", p.branch}),
      git({"rev-parse", "--short", "HEAD"}),
  });
}

}  // namespace zom::remote::commands
