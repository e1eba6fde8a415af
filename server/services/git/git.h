// The Git layer: the local `git` program run on project folders of this machine (the user's folders
// on the desktop, working copies on a self-hosted server), and the state read from them.
//
//   git::GitResult r = git::run_git(s.git, root, {"status", "--porcelain"});  // argument list, 10 s, no shell
//   json info = git::get_git_info(s.git, "~/Projects/shop");                  // {gitEnabled: false} outside the roots
//   auto [ok, error] = git::checkout_and_pull(s.git, folder, "feature/login", {.known_hosts = file});
//   git::Snapshot snap = git::snapshot_local_commit(s.git, folder, "Deploy snapshot — 2025-03-01 14:05 UTC");
//
// Every function takes the runner of its context (`s.git`, a `Runner`): the allowed project roots and
// the home folder "~" stands for, the launcher git and lsof are started by (the environment they start
// from, the PATH they are looked up on) and the temporary folder a run's key and askpass files go in.
//
// This is the backend's one way to start git on this machine: no other code starts the program
// (scripts/check-git-runner.sh keeps it so). Every run gets the safe options (`safe_options()`):
//   --no-pager                     no pager is started, whatever core.pager or PAGER say
//   -c protocol.ext.allow=never    the ext:: transport (a remote URL that runs a command) is refused
//   -c core.fsmonitor=             no file-system monitor program of the repository's configuration
//   -c core.hooksPath=/dev/null    no hook of the repository runs (commit, checkout, merge, push hooks)
// and, where a diff is made, `--no-ext-diff --no-textconv`: no external diff or textconv program
// (an empty diff.external would make git run "", so it is switched off per diff). Callers that know
// a path's clean filter switch that one off as well: git cannot be told to run no filter at all.
// The settings travel to
// the git processes git itself starts (local upload-pack and receive-pack included).
// The run has an empty standard input, the environment of the runner's launcher without the backend's
// secrets and without the inherited GIT_* variables that point git at another repository, configuration or program
// (GIT_DIR, GIT_CONFIG_*, GIT_EXEC_PATH, GIT_SSH, ...), GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0
// (a status never rewrites the index under the user's editor) and an SSH command that never asks
// (BatchMode unless a password is handed over). The user's own global configuration (credential
// helpers, identity, signing) stays in effect. Values go after `--` or `--end-of-options` where git
// takes them, and branch names pass `git check-ref-format --branch` first. A time-out kills git with
// whatever it started.
//
// Commits the product makes (the initial commit, snapshots, version bumps) carry its own identity
// "Tessaryn <bot_email>"; a commit of the user's (Commit & push, a received team snapshot) carries the
// identity git has for the user and the product's only when git has none (`commit_identity`): a
// machine without any global Git identity (HOME without .gitconfig) commits all the same.
//
// Every operation resolves its folder ("~" expanded, links followed) and works only inside the allowed
// project roots of the settings read at start-up (the runner's `roots`, projects::is_safe_path); a folder outside them
// reads as a folder without Git. Nothing
// here throws for a git failure: queries answer none, false or an empty record, operations (ok, message).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "services/host.h"
#include "services/projects/allowed_roots.h"

namespace zom::git {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// What git's runner takes from its context, made once with it (`s.git`); a test hands in settings, a
// launcher (launcher_testing::launcher_with) and a folder of its own.
struct Runner {
  projects::ProjectRoots roots;     // the allowed project roots and the home folder "~" stands for
  const ProcessLauncher& launcher;  // every git and lsof child goes through it
  std::filesystem::path temp;       // where a run's key and askpass files are made
};

// ---- Running git ---------------------------------------------------------------------------------------

struct GitResult {
  int code = -1;    // exit code; -1 when git did not run to completion
  std::string out;  // standard output, surrounding white space removed
  std::string err;  // standard error, likewise
  bool ok() const { return code == 0; }
  // git's text: standard error, else standard output.
  std::string text() const { return err.empty() ? out : err; }
};

// Credentials for a run that reaches a remote: the key goes to a 0600 file of its own (with a final line
// feed, which OpenSSH needs), the password to an askpass script that reads it from the run's
// environment; both are deleted after the run. Only fetch, pull and push runs receive them.
// `known_hosts`: the file ssh reads and records host keys in, the one the context's SSH sessions use
// (s.remote.settings().known_hosts_for_writing()); empty: ~/.ssh/known_hosts of the password entry.
struct GitCredentials {
  std::optional<std::string> private_key;
  std::optional<std::string> password;
  std::filesystem::path known_hosts;
  bool empty() const;
};

// Whether a run of these arguments (the git subcommand after any "-c name=value") receives credentials.
bool takes_credentials(const std::vector<std::string>& args);

// The time limits of the changing operations; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds fetch{90'000};
  std::chrono::milliseconds pull{120'000};
  std::chrono::milliseconds push{300'000};
  std::chrono::milliseconds add{120'000};
  std::chrono::milliseconds commit{60'000};
  std::chrono::milliseconds stash{60'000};
  std::chrono::milliseconds clone_fetch{120'000};
  std::chrono::milliseconds initial_push{120'000};
};

// `git <args>` in `root`. A time-out answers -1 and "git <args> timed out after <n>s"; a missing program
// "git executable was not found".
GitResult run_git(const Runner& git, const fs::path& root, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = kDefaultTimeout, const GitCredentials& credentials = {});

// The options every run starts with (see the header), in order.
const std::vector<std::string>& safe_options();

// The SSH command git uses for SSH remotes: "ssh -o StrictHostKeyChecking=accept-new" with the
// known_hosts file (the SSH layer's, "-o UserKnownHostsFile='<file>'"; empty: the password entry's
// ~/.ssh/known_hosts), then " -o BatchMode=yes" without a password, then " -i <key file>" with a key.
std::string ssh_command(bool with_password, const std::optional<fs::path>& key_file, const fs::path& known_hosts);

// The address of the local commit identity "Tessaryn": deploy.git_bot_email of the configuration,
// else bot@tessaryn.local.
inline constexpr const char* kDefaultBotEmail = "bot@tessaryn.local";
std::string bot_email(const nlohmann::ordered_json& config);

// Whose name a commit carries: always the product's, or the user's where git knows one.
enum class Author { kProduct, kUserElseProduct };
// The "-c user.name=Tessaryn -c user.email=<bot_email>" settings a commit in `root` starts with;
// none for kUserElseProduct when git has an author and committer identity for the user there.
std::vector<std::string> commit_identity(const Runner& git, const fs::path& root, Author author,
                                         const std::string& bot_email);

// ---- Folders -------------------------------------------------------------------------------------------

// Absolute and canonical: "~" expanded to `home` (s.paths.home), links resolved (the part that exists).
fs::path resolve_path(const std::string& folder, const fs::path& home);

// The resolved folder when it lies in the allowed project roots and holds .git; none otherwise.
std::optional<fs::path> repository_root(const Runner& git, const std::string& folder);

// A name git takes as a branch, that is no option: not empty, no leading "-", and accepted by
// `git check-ref-format --branch`.
bool is_valid_branch(const Runner& git, const std::string& branch);

// ---- Status --------------------------------------------------------------------------------------------

// Machine-specific tool files that status checks ignore.
const std::vector<std::string>& machine_config_paths();
// The lines every snapshot and commit keeps in .gitignore, in order.
const std::vector<std::string>& collaboration_gitignore_patterns();

// A status path ignored by the checks: one of machine_config_paths(), or a generated backup
// ("Corvane Backups/Corvane_backup_*"; "*" matches "/" too). The path is trimmed, its outer double
// quotes dropped and "\" read as "/".
bool is_ignored_status_path(std::string_view path);

struct StatusLine {
  std::string status;  // the two status characters ("??" for untracked)
  std::string path;    // the new path of a move
};
// `git status --porcelain` lines (the first one may have lost its leading blank to trimming).
std::vector<StatusLine> parse_status(std::string_view text);
std::vector<std::string> parse_status_paths(std::string_view text);
// A tracked or untracked path that is not ignored.
bool has_relevant_status_changes(std::string_view text);

struct WorkingTree {
  bool clean = true;
  bool tracked_changes = false;
  bool untracked_files = false;
};
// Not allowed, not a repository or a failing status: clean.
WorkingTree working_tree_detail(const Runner& git, const std::string& folder);
bool is_working_tree_clean(const Runner& git, const std::string& folder);

// ---- Queries -------------------------------------------------------------------------------------------

std::optional<std::string> get_current_branch(const Runner& git,
                                              const std::string& folder);  // none when detached
std::optional<std::string> get_last_commit(const Runner& git,
                                           const std::string& folder);  // short hash of HEAD
// The default branch of `origin` (its HEAD, else its first branch), without "origin/".
std::optional<std::string> default_remote_branch(const Runner& git, const fs::path& root);
// The upstream of the branch (`@{u}`, else origin/<branch> when it exists); none without one.
std::optional<std::string> get_upstream_ref(const Runner& git, const fs::path& root, const std::string& branch);
struct AheadBehind {
  int ahead = 0;   // commits only on HEAD
  int behind = 0;  // commits only on the upstream
};
// 0 and 0 on any failure.
AheadBehind get_ahead_behind(const Runner& git, const fs::path& root, const std::string& upstream);
// Local branches, then origin's that are not listed yet (names holding "HEAD" left out).
std::vector<std::string> list_branches(const Runner& git, const std::string& folder);

// {gitEnabled: false}, or gitEnabled, branch, lastCommit, commitMessage, commitAuthor, repoUrl,
// workingTreeClean, hasTrackedChanges, hasUntrackedFiles (values that cannot be read are null).
json get_git_info(const Runner& git, const std::string& folder);

struct SyncOptions {
  std::string branch;  // empty: the current branch, else the default remote branch
  GitCredentials credentials;
  bool fetch = false;  // `git fetch origin` first, with the credentials
  std::chrono::milliseconds fetch_timeout{90'000};
};
// {gitEnabled: false}, or gitEnabled, branch, lastCommit, upstream, ahead, behind, remoteHead,
// fetchError ("git fetch failed: <git's text>" or null) and the three working-tree fields.
json get_sync_status(const Runner& git, const std::string& folder, const SyncOptions& options = {});

// ---- Changes -------------------------------------------------------------------------------------------

using Outcome = std::pair<bool, std::string>;  // (ok, message)

// A .git/index.lock left by a killed run is removed; one that a process holds (lsof), or, without
// lsof, one younger than 30 s, is reported.
Outcome maybe_remove_stale_index_lock(const Runner& git, const fs::path& root);
// Appends the missing collaboration lines under "# Tessaryn collaboration defaults"; the user's lines
// are never changed.
Outcome ensure_collaboration_gitignore(const fs::path& root);

// The deploy path's update: fetch origin (60 s, the machine's own keys unless `credentials` give some,
// their known_hosts file), checkout of the branch (made from origin/<branch> when missing here), pull
// (120 s). (true, "") or (false, the error).
Outcome checkout_and_pull(const Runner& git, const std::string& folder, const std::string& branch,
                          const GitCredentials& credentials);

// `git init` where needed, branch main, and an empty "Initial commit" as Tessaryn (`bot_email`) when
// there is none.
Outcome init_local_repo(const Runner& git, const std::string& folder, const std::string& bot_email = kDefaultBotEmail);

struct Snapshot {
  bool ok = false;
  std::string message;                // "Snapshot committed", "No changes since last snapshot", or the failure
  std::optional<std::string> commit;  // short hash of the new commit
};
// A local-only commit of everything that changed, as Tessaryn (`bot_email`); never pushed. The folder
// (made when missing) gets the collaboration .gitignore lines and a repository first.
Snapshot snapshot_local_commit(const Runner& git, const std::string& folder, const std::string& message,
                               const std::string& bot_email = kDefaultBotEmail);

// ---- Sync operations ----------------------------------------------------------------------------------

struct PullOutcome {
  bool ok = false;
  std::string message;
  std::vector<std::string> blocking;  // tracked paths that stop the pull
};
// The user's fast-forward pull: edits of machine configuration files are discarded, other tracked
// changes block the pull, or with `force` are stashed under "Tessaryn: auto-stash before pull (<UTC
// time> UTC)"; then fetch, checkout and `pull --ff-only`.
PullOutcome pull_branch(const Runner& git, const std::string& folder, const std::string& branch,
                        const GitCredentials& credentials, bool force = false, const Timeouts& timeouts = {});

// Who a shared server's commit is made for: it is committed as Tessaryn (`bot_email`) with a
// "Pushed-by: <name>" trailer, never as the machine's own identity.
struct Pusher {
  std::string name;
  std::string bot_email = kDefaultBotEmail;
};

// Commits every change and pushes the branch; refused while the upstream has newer commits. A push
// that timed out but landed counts as done. With a pusher the commit is Tessaryn's naming the pusher;
// without one it carries the user's identity, else the product's (`bot_email`: a machine with no
// global Git identity commits all the same). The answer says when the collaboration defaults were
// added to .gitignore, since they are part of the commit.
Outcome commit_and_push(const Runner& git, const std::string& folder, const std::string& message,
                        const std::string& branch, const GitCredentials& credentials, const Timeouts& timeouts = {},
                        const std::optional<Pusher>& pusher = std::nullopt,
                        const std::string& bot_email = kDefaultBotEmail);

// The text of VERSION and the CHANGELOG.md entry put in front of `old`, for a version without "v".
std::string version_file_text(const std::string& version);
std::string changelog_text(const std::string& version, const std::string& note, const std::string& date,
                           const std::optional<std::string>& old);
// "Version is required" for a blank version; "version must be one line of at most 64 characters" for
// control characters or more than 64 characters. Answers the version without leading "v"/"V".
std::pair<std::optional<std::string>, std::string> clean_version(const std::string& version);

// Writes VERSION and the CHANGELOG.md entry (dated `today`, "YYYY-MM-DD" in UTC; now when empty),
// commits the two files with "Bump application version to <version>" as Tessaryn (`bot_email`) and
// pushes the branch. An upstream with newer commits is refused (errors::StatusError conflict: "Repository
// has N newer commits on <upstream>. Pull latest before version push."), nothing written.
Outcome commit_version_and_push(const Runner& git, const std::string& folder, const std::string& version,
                                const std::string& note, const std::string& branch, const GitCredentials& credentials,
                                const Timeouts& timeouts = {}, const std::string& today = "",
                                const std::string& bot_email = kDefaultBotEmail);

// Into an empty folder (tool folders allowed): init, origin, fetch and the first branch of the default
// remote branch, main and master that checks out.
Outcome clone_repository(const Runner& git, const std::string& folder, const std::string& remote_url,
                         const GitCredentials& credentials, const Timeouts& timeouts = {});
Outcome set_remote_origin(const Runner& git, const std::string& folder, const std::string& remote_url);
// `git push -u origin <current branch>`.
Outcome push_initial_branch(const Runner& git, const std::string& folder, const GitCredentials& credentials,
                            const Timeouts& timeouts = {});

}  // namespace zom::git
