/*
 * Runs the git command line for project folders and turns its answers into values, JSON or a
 * success flag with a message. Public operations resolve the folder and check it against the
 * allowed roots first, and git itself is started in one place, run_git, which fixes options,
 * environment, time limit and the temporary files for credentials. Changing operations go in a set
 * order: look at the local state, fetch, compare with the upstream, then write, stage, commit and
 * push, stopping at the first failed step that matters. No state is kept between calls: the
 * repository on disk is read afresh each time.
 */
#include "services/git/git.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/config.h"
#include "base/errors.h"
#include "base/lines.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/agent_config/agent_config.h"
#include "services/projects/allowed_roots.h"
#include "services/remote/command.h"
#include "services/remote/ssh_settings.h"
#include "services/user_files/user_files.h"

namespace zom::git {

namespace {

// 8 << 20 is 8 MiB, handed to the launcher as the output limit of a git run.
constexpr std::size_t kOutputCap = 8 << 20;  // git's answers here are lines of status and names
// The name stands in two places that must agree: the environment of the run, which holds the
// password, and the askpass script, which prints the variable. The script's file therefore never
// holds the password itself.
constexpr const char* kPasswordVar = "TESSARYN_GIT_PWD";

// A file of one run (key or askpass script) in the runner's temporary folder (made when missing): made
// private, deleted when the run is over.
class RunFile {
 public:
  // mkstemp replaces the X's in `tmpl` with a unique name and opens the file at once, so
  // concurrent runs sharing the folder get different files. The mode is set before any content is
  // written.
  RunFile(const fs::path& folder, const std::string& content, mode_t mode) {
    std::error_code made;
    fs::create_directories(folder, made);
    std::string tmpl = (folder / "tessaryn-git-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    // A constructor that throws gets no destructor call, and here there is no file to delete yet.
    // run_git catches the exception and returns its text as the error of the run.
    if (fd < 0) throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
    path_ = tmpl;
    ::fchmod(fd, mode);
    size_t done = 0;
    // One write may take fewer bytes than offered, so `done` moves on by what was taken and the
    // rest is offered again; a call interrupted by a signal is simply repeated.
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // The error_code form of remove does not throw for a file system error, such as a file that
  // cannot be deleted, which matters in a destructor.
  ~RunFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would share the path, and the first of the two to go would delete the file while the
  // other still names it.
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Missing, empty and whitespace-only values count alike, so a key field saved as a lone line feed
// is no key.
bool blank(const std::optional<std::string>& v) { return !v || str::trim(*v).empty(); }

// Turns git's empty answer into "none". The text is not trimmed here, so a caller with user input
// trims it first.
std::optional<std::string> some(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The resolved root of a repository folder inside the allowed roots; none otherwise.
std::optional<fs::path> repo_root(const Runner& git, const std::string& folder) {
  // The path is resolved before it is checked, so a folder spelled with ".." or reached through a
  // link is judged by where it really lies. `.git` may be a folder or a plain file, as in a linked
  // worktree; existence is all that is asked.
  if (str::trim(folder).empty()) return std::nullopt;
  fs::path root = resolve_path(folder, git.roots.home);
  if (!projects::is_safe_path(git.roots.env, git.roots.home, root)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) return std::nullopt;
  return root;
}

// A failed command and one that succeeds without output both give none, so use this only where the
// two mean the same to the caller. The text arrives already trimmed from run_git.
std::optional<std::string> query(const Runner& git, const fs::path& root, const std::vector<std::string>& args) {
  GitResult r = run_git(git, root, args);
  if (!r.ok()) return std::nullopt;
  return some(r.out);
}

// None for a detached HEAD, which git answers with the word "HEAD", and also for a repository
// without commits, where rev-parse fails. Callers bring their own fallback for both.
std::optional<std::string> current_branch_at(const Runner& git, const fs::path& root) {
  auto b = query(git, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!b || *b == "HEAD") return std::nullopt;
  return b;
}

WorkingTree detail_at(const Runner& git, const fs::path& root) {
  WorkingTree w;
  GitResult r = run_git(git, root, {"status", "--porcelain"});
  if (!r.ok()) return w;
  for (const auto& line : parse_status(r.out)) {
    if (is_ignored_status_path(line.path)) continue;
    if (line.status == "??") w.untracked_files = true;
    else w.tracked_changes = true;
  }
  w.clean = !w.tracked_changes && !w.untracked_files;
  return w;
}

// Lock trouble is recognised by the file name in git's message, since the exit code does not tell
// it from other failures.
bool mentions_index_lock(const GitResult& r) { return r.text().find("index.lock") != std::string::npos; }

// A step that may meet a lock left by a killed run: the lock step once, then the step once more.
GitResult with_lock_recovery(const Runner& git, const fs::path& root, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, std::optional<std::string>* lock_failure) {
  // At most two runs of the command. A failure that does not mention the lock is returned as it
  // is, without a second try.
  GitResult r = run_git(git, root, args, timeout);
  if (r.ok() || !mentions_index_lock(r)) return r;
  auto [ok, message] = maybe_remove_stale_index_lock(git, root);
  if (!ok) {
    *lock_failure = message;
    // `r` is the first, failed run here, so callers look at `lock_failure` before the result, to
    // report why the lock stayed instead of git's own message. The pointer must not be null.
    return r;
  }
  return run_git(git, root, args, timeout);
}

// These are options of git itself and must come before the subcommand, so callers append "commit"
// and its arguments to this list. They hold for one run; the repository's configuration is not
// changed.
std::vector<std::string> identity_args(const std::string& bot_email) {
  return {"-c", "user.name=Tessaryn", "-c", "user.email=" + bot_email};
}

// Inherited variables that would point git at another repository, configuration or program.
const std::vector<std::string>& redirecting_variables() {
  // GIT_SSH_COMMAND is not listed because run_git sets a value of its own for each run.
  static const std::vector<std::string> names = {"GIT_DIR",
                                                 "GIT_WORK_TREE",
                                                 "GIT_INDEX_FILE",
                                                 "GIT_OBJECT_DIRECTORY",
                                                 "GIT_COMMON_DIR",
                                                 "GIT_NAMESPACE",
                                                 "GIT_CEILING_DIRECTORIES",
                                                 "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                 "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                 "GIT_CONFIG",
                                                 "GIT_CONFIG_PARAMETERS",
                                                 "GIT_CONFIG_COUNT",
                                                 "GIT_CONFIG_GLOBAL",
                                                 "GIT_CONFIG_SYSTEM",
                                                 "GIT_CONFIG_NOSYSTEM",
                                                 "GIT_EXEC_PATH",
                                                 "GIT_TEMPLATE_DIR",
                                                 "GIT_SSH",
                                                 "GIT_SSH_VARIANT",
                                                 "GIT_ASKPASS",
                                                 "GIT_EXTERNAL_DIFF",
                                                 "GIT_PAGER",
                                                 "GIT_EDITOR",
                                                 "GIT_SEQUENCE_EDITOR",
                                                 "GIT_PROXY_COMMAND",
                                                 "GIT_TRACE",
                                                 "GIT_TRACE2",
                                                 "GIT_TRACE2_EVENT",
                                                 "GIT_TRACE_PACKET"};
  return names;
}

}  // namespace

// ---- Running git ---------------------------------------------------------------------------------------

bool GitCredentials::empty() const { return blank(private_key) && (!password || password->empty()); }

// Finds the subcommand by stepping over leading "-c" pairs: {"-c", "user.name=X", "commit"} skips
// two words and stops at "commit", giving false, while {"fetch", "origin"} gives true at once.
// run_git uses the answer to write a key or password script just for commands that talk to a
// remote, so a new networked subcommand has to be added here to get credentials.
bool takes_credentials(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      // The word after "-c" is its value; without this step it would be taken for the subcommand.
      ++i;
      continue;
    }
    return args[i] == "fetch" || args[i] == "pull" || args[i] == "push";
  }
  return false;
}

// Git passes this text to a shell, which is why the known_hosts path is quoted. With accept-new,
// ssh records the key of a host it has not met and refuses a known host whose key has changed.
std::string ssh_command(bool with_password, const std::optional<fs::path>& key_file, const fs::path& known_hosts) {
  // The backend's own known_hosts file, the one its SSH sessions use: ssh itself would read and write
  // the one in the home folder of the account's password entry, whatever HOME says.
  const fs::path file = known_hosts.empty() ? remote::SshSettings{}.known_hosts_for_writing() : known_hosts;
  std::string cmd =
      "ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + remote::shell_quote(file.string());
  // BatchMode makes ssh fail instead of asking for anything. It has to stay off with a password,
  // because it would also keep ssh from calling the askpass script.
  if (!with_password) cmd += " -o BatchMode=yes";
  if (key_file) cmd += " -i " + key_file->string();
  return cmd;
}

// Global options placed ahead of each command's own words. They override the repository's
// configuration, which could otherwise name programs to start: an "ext" transport, a file system
// monitor or hooks. As a result a project's own hooks, pre-commit and pre-push among them, do not
// run for commits and pushes made here.
const std::vector<std::string>& safe_options() {
  static const std::vector<std::string> options = {"--no-pager",      "-c", "protocol.ext.allow=never", "-c",
                                                   "core.fsmonitor=", "-c", "core.hooksPath=/dev/null"};
  return options;
}

// `git var` fails when git cannot form an identity, so it serves as a question. An empty list
// means that git uses the user's own settings; if either author or committer is missing, the
// product's name and address are used for both.
std::vector<std::string> commit_identity(const Runner& git, const fs::path& root, Author author,
                                         const std::string& bot_email) {
  if (author == Author::kUserElseProduct && run_git(git, root, {"var", "GIT_AUTHOR_IDENT"}).ok() &&
      run_git(git, root, {"var", "GIT_COMMITTER_IDENT"}).ok())
    return {};
  return identity_args(bot_email);
}

// A missing, non-string or blank setting gives the default address, so the result is not blank
// through configuration.
std::string bot_email(const nlohmann::ordered_json& config) {
  const auto& v = config::at_path(config, "deploy.git_bot_email");
  if (v.is_string() && !str::trim(v.get<std::string>()).empty()) return str::trim(v.get<std::string>());
  return kDefaultBotEmail;
}

// Standard exceptions do not leave this function: a failed start, a timeout, a signal and a thrown
// error all come back as a result with text in `err`, so callers need to test just ok(). When
// nothing gave an exit status, `code` keeps its default.
GitResult run_git(const Runner& git, const fs::path& root, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout, const GitCredentials& credentials) {
  GitResult result;
  try {
    process::SpawnSpec launch;
    // The order is git, the fixed options, then the caller's words, for example git --no-pager -c
    // … -c user.name=Tessaryn commit -m text. The arguments go as separate words, so a message or
    // path with spaces needs no quoting.
    launch.argv = {"git"};
    launch.argv.insert(launch.argv.end(), safe_options().begin(), safe_options().end());
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.cwd = root;
    // The launcher leaves the backend's secrets out; git's own redirecting variables go as well.
    launch.drop_env = redirecting_variables();
    // With no input to read, a program that asks on standard input gets end of file instead of
    // waiting until the timeout.
    launch.in = process::SpawnSpec::Stream::kNull;
    launch.out = process::SpawnSpec::Stream::kPipe;
    launch.err = process::SpawnSpec::Stream::kPipe;
    launch.own_process_group = true;
    // A checkout's files are the user's project files, with the modes any git client gives them.
    launch.umask = 022;
    launch.max_output = kOutputCap;
    // Git fails at once when it would ask for a user name or password on a terminal, where nobody
    // would answer.
    launch.extra_env["GIT_TERMINAL_PROMPT"] = "0";
    // Keeps reading commands such as status from taking index.lock merely to refresh the index, so
    // polling a repository does not get in the way of a git the user runs at the same time.
    launch.extra_env["GIT_OPTIONAL_LOCKS"] = "0";

    // Both files belong to this scope: they outlive the run below, and are deleted on each way
    // out, be it a normal return, a timeout or an exception.
    std::unique_ptr<RunFile> key, askpass;
    const bool remote_run = takes_credentials(args);
    if (remote_run && !blank(credentials.private_key)) {
      // The key is known not to be blank here, so back() has a character to look at. Mode 0600 is
      // needed because ssh ignores a private key that others can read.
      std::string text = *credentials.private_key;
      if (text.back() != '\n') text += '\n';  // OpenSSH refuses a key without its final line feed
      key = std::make_unique<RunFile>(git.temp, text, 0600);
    }
    bool with_password = remote_run && credentials.password && !credentials.password->empty();
    // The script is two lines: the shell line, and a printf of the quoted variable, so spaces and
    // special characters in the password come out unchanged. Mode 0700 is needed because ssh
    // executes the file.
    if (with_password) {
      askpass = std::make_unique<RunFile>(git.temp,
                                          std::string("#!/bin/sh\nprintf '%s\\n' \"$") + kPasswordVar + "\"\n", 0700);
      launch.extra_env[kPasswordVar] = *credentials.password;
      launch.extra_env["SSH_ASKPASS"] = askpass->path().string();
      // "force" makes ssh use the script even when a terminal exists. An ssh that does not know
      // this setting looks for DISPLAY before it uses an askpass program, hence the dummy value,
      // which no display has to answer.
      launch.extra_env["SSH_ASKPASS_REQUIRE"] = "force";
      launch.extra_env["DISPLAY"] = "dummy:0";
    }
    // Set for local commands as well. Without a key or password it still brings the backend's
    // known_hosts file and BatchMode.
    launch.extra_env["GIT_SSH_COMMAND"] =
        ssh_command(with_password, key ? std::optional<fs::path>(key->path()) : std::nullopt, credentials.known_hosts);

    process::RunResult r = git.launcher.run_to_completion(launch, timeout);
    if (!r.started) {
      // The launcher reports a failed start as text, so a missing program is recognised by
      // comparing with the system's words for ENOENT.
      result.err = r.start_error == std::strerror(ENOENT) ? "git executable was not found" : r.start_error;
      return result;
    }
    if (r.timed_out) {
      // commit_and_push looks for the words "timed out" in this message to decide whether a push
      // may have arrived after all; keep them when rewording. Seconds are cut to whole ones, so
      // 1500 ms reads as 1s.
      long long secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      result.err = "git " + str::join(args, " ") + " timed out after " + std::to_string(secs) + "s";
      return result;
    }
    // Trimming suits one-line answers, but it also removes a leading blank from the first line of
    // a status listing, which parse_status puts back.
    result.out = str::trim(r.output);
    result.err = str::trim(r.error_output);
    // A process ended by a signal has no exit status. Its own error text is kept if it wrote one,
    // and the signal number is reported otherwise.
    if (r.exit_status) result.code = *r.exit_status;
    else if (result.err.empty()) result.err = "git ended by signal " + std::to_string(r.term_signal.value_or(0));
  } catch (const std::exception& e) {
    // Starts over, so that nothing filled in before the exception is mixed with its message.
    result = GitResult{};
    result.err = e.what();
  }
  return result;
}

// ---- Folders -------------------------------------------------------------------------------------------

fs::path resolve_path(const std::string& folder, const fs::path& home) {
  // Expands the user's home, makes the path absolute and resolves links and ".." in the part that
  // exists. weakly_canonical allows a missing tail, which init and clone need for folders not made
  // yet; if it fails, "." and ".." are removed by text alone.
  std::error_code ec;
  fs::path p = fs::absolute(app_paths::expand_user(str::trim(folder), home), ec);
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

std::optional<fs::path> repository_root(const Runner& git, const std::string& folder) { return repo_root(git, folder); }

// Checks the form of a name, not whether such a branch exists. A leading dash is refused before
// git is asked, since git would read the name as an option. No repository is needed, so the
// command runs in the temporary folder, or in "/" while that folder has not been made.
bool is_valid_branch(const Runner& git, const std::string& branch) {
  if (branch.empty() || branch.front() == '-') return false;
  std::error_code ec;
  return run_git(git, fs::is_directory(git.temp, ec) ? git.temp : fs::path("/"),
                 {"check-ref-format", "--branch", branch})
      .ok();
}

// ---- Status --------------------------------------------------------------------------------------------

const std::vector<std::string>& machine_config_paths() {
  // Paths are relative to the repository root, with forward slashes, and must match exactly.
  // Adding one has two effects: its changes no longer make a tree dirty or cause a commit by
  // themselves, and pull_branch may throw away local edits to it.
  static const std::vector<std::string> paths = {".cursor/mcp.json",
                                                 ".vscode/mcp.json",
                                                 ".windsurf/mcp.json",
                                                 ".vscode/launch.json",
                                                 ".claude/settings.json",
                                                 ".vscode/settings.json",
                                                 ".antigravity/467e11c9-23dc-428a-b4a6-9a8421eb7ed6.pbtxt"};
  return paths;
}

const std::vector<std::string>& collaboration_gitignore_patterns() {
  // In a .gitignore the last matching pattern decides, so "!.env.example" has to come after
  // ".env.*" or the example file would be ignored too. Ignore rules apply to untracked files: one
  // that is already committed stays tracked although it matches.
  static const std::vector<std::string> lines = {"node_modules/",
                                                 "**/node_modules/",
                                                 "dist/",
                                                 "**/dist/",
                                                 "build/",
                                                 "**/build/",
                                                 ".venv/",
                                                 ".venv*/",
                                                 "**/.venv*/",
                                                 "__pycache__/",
                                                 "**/__pycache__/",
                                                 ".DS_Store",
                                                 "*.log",
                                                 "logs/",
                                                 "**/logs/",
                                                 "*.db",
                                                 "*.sqlite",
                                                 "*.sqlite3",
                                                 "*.db-journal",
                                                 "*.db-wal",
                                                 "*.db-shm",
                                                 "*.tsbuildinfo",
                                                 ".env",
                                                 ".env.*",
                                                 "!.env.example",
                                                 "server/zom/data/",
                                                 "data/storage/",
                                                 "uploads/",
                                                 "/storage/",
                                                 "App Backups/",
                                                 "Export Backups/",
                                                 "*.zip",
                                                 "*.tar",
                                                 "*.tgz",
                                                 "*.gz",
                                                 "**/.netlify/",
                                                 ".claude/",
                                                 ".cursor/",
                                                 ".windsurf/",
                                                 ".vscode/"};
  return lines;
}

// The path is first brought to one spelling: outer quotes go, which git adds around names with
// spaces or special characters, and backslashes become slashes. "Corvane
// Backups/Corvane_backup_1/app.db" in quotes loses them and then matches the pattern, its "*"
// covering "1/app.db".
bool is_ignored_status_path(std::string_view path) {
  std::string p = str::trim(path);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  for (auto& c : p)
    if (c == '\\') c = '/';
  // An empty path is not ignored, so the line it came from counts as a change.
  if (p.empty()) return false;
  for (const auto& m : machine_config_paths())
    if (p == m) return true;
  // Without FNM_PATHNAME a "*" matches "/" as well.
  return ::fnmatch("Corvane Backups/Corvane_backup_*", p.c_str(), 0) == 0;
}

// Each line is two status columns, a blank and the path. Trimmed output can begin with "M a.txt"
// where git wrote " M a.txt"; the third character is then "a" and not a blank, so one blank is put
// in front and the columns line up again.
std::vector<StatusLine> parse_status(std::string_view text) {
  std::vector<StatusLine> out;
  for (auto line : str::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (str::trim(line).empty()) continue;
    // The runner trims the whole output: a first line whose first status column was blank lost it.
    if (line.size() < 3 || line[2] != ' ') line = " " + line;
    // Two columns, a blank and at least one character of path make four; anything shorter names no
    // file.
    if (line.size() < 4) continue;
    StatusLine s{line.substr(0, 2), str::trim(line.substr(3))};
    // A rename is listed as "old.txt -> new.txt"; the new name is kept, since that is the file now
    // in the tree.
    if (auto arrow = s.path.find(" -> "); arrow != std::string::npos) s.path = str::trim(s.path.substr(arrow + 4));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> parse_status_paths(std::string_view text) {
  std::vector<std::string> out;
  for (auto& s : parse_status(text)) out.push_back(std::move(s.path));
  return out;
}

// Decides whether a commit is worth making. Empty text gives false, and so does a listing of
// nothing but machine configuration, such as "M  .vscode/settings.json" alone.
bool has_relevant_status_changes(std::string_view text) {
  for (const auto& s : parse_status(text))
    if (!is_ignored_status_path(s.path)) return true;
  return false;
}

// A folder that is no repository, or lies outside the allowed roots, gives the same default value
// as a failed git status, so the result alone does not tell these apart.
WorkingTree working_tree_detail(const Runner& git, const std::string& folder) {
  auto root = repo_root(git, folder);
  if (!root) return {};
  return detail_at(git, *root);
}

bool is_working_tree_clean(const Runner& git, const std::string& folder) {
  return working_tree_detail(git, folder).clean;
}

// ---- Queries -------------------------------------------------------------------------------------------

std::optional<std::string> get_current_branch(const Runner& git, const std::string& folder) {
  auto root = repo_root(git, folder);
  return root ? current_branch_at(git, *root) : std::nullopt;
}

// The abbreviated hash of HEAD; none for a repository without commits, where git log fails.
std::optional<std::string> get_last_commit(const Runner& git, const std::string& folder) {
  auto root = repo_root(git, folder);
  return root ? query(git, *root, {"log", "-1", "--pretty=format:%h"}) : std::nullopt;
}

// Works from the remote refs already stored locally, without contacting the remote, so fetch first
// when the answer must be current. origin/HEAD names the default branch but may be absent; then
// the first origin branch in git's list is taken. "origin/" has seven characters, so "origin/main"
// becomes "main".
std::optional<std::string> default_remote_branch(const Runner& git, const fs::path& root) {
  if (auto head = query(git, root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && str::starts_with(*head, "origin/"))
    return some(head->substr(7));
  GitResult r = run_git(git, root, {"branch", "-r", "--format=%(refname:short)"});
  if (!r.ok()) return std::nullopt;
  // The symbolic entry itself is no branch. Depending on git it is listed as "origin/HEAD", which
  // the suffix test drops, or as plain "origin", which lacks the slash the prefix test wants.
  for (const auto& name : str::trimmed_lines(r.out))
    if (str::starts_with(name, "origin/") && !str::ends_with(name, "/HEAD")) return name.substr(7);
  return std::nullopt;
}

// "@{u}" is the configured upstream of the branch that is checked out, and it wins over `branch`.
// The given name matters only when no upstream is configured; then origin's branch of that name is
// used if it is known locally.
std::optional<std::string> get_upstream_ref(const Runner& git, const fs::path& root, const std::string& branch) {
  if (auto u = query(git, root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) return u;
  // The name is checked before it is pasted into a revision, where characters such as ":" or ".."
  // have a meaning of their own. --verify --quiet then answers through the exit code.
  if (!branch.empty() && is_valid_branch(git, branch) &&
      run_git(git, root, {"rev-parse", "--verify", "--quiet", "--end-of-options", "origin/" + branch}).ok())
    return "origin/" + branch;
  return std::nullopt;
}

// With upstream...HEAD the left number counts commits found only in the upstream and the right one
// those found only in HEAD. "2", a tab and "3" therefore mean 2 behind and 3 ahead, which is why
// parts[1] is given first.
AheadBehind get_ahead_behind(const Runner& git, const fs::path& root, const std::string& upstream) {
  GitResult r = run_git(git, root, {"rev-list", "--left-right", "--count", "--end-of-options", upstream + "...HEAD"});
  if (!r.ok()) return {};
  std::vector<std::string> parts;
  for (auto& p : str::split(r.out, '\t'))
    for (auto& q : str::split(p, ' '))
      if (!str::trim(q).empty()) parts.push_back(str::trim(q));
  // Anything but two numbers, and below a number too large for an int, gives the default value
  // just as a failed command does; callers get no sign of the failure.
  if (parts.size() != 2) return {};
  try {
    return AheadBehind{std::stoi(parts[1]), std::stoi(parts[0])};
  } catch (const std::exception&) {
    return {};
  }
}

// Local branches come first, then those that exist only on origin, each name once: local main and
// feature with origin/main and origin/dev give main, feature, dev. If one of the two listings
// fails, the other is still returned.
std::vector<std::string> list_branches(const Runner& git, const std::string& folder) {
  std::vector<std::string> out;
  auto root = repo_root(git, folder);
  if (!root) return out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (GitResult r = run_git(git, *root, {"branch", "--format=%(refname:short)"}); r.ok())
    for (const auto& name : str::trimmed_lines(r.out)) add(name);
  if (GitResult r = run_git(git, *root, {"branch", "-r", "--format=%(refname:short)"}); r.ok())
    for (const auto& name : str::trimmed_lines(r.out))
      if (str::starts_with(name, "origin/") && name.find("HEAD") == std::string::npos) add(name.substr(7));
  return out;
}

// The branch shown is the first that can be found: the one checked out, origin's default, main or
// master, then the first in the list. After a detached HEAD or in a repository without commits it
// is thus a suggestion, not the branch in use.
json get_git_info(const Runner& git, const std::string& folder) {
  auto root = repo_root(git, folder);
  if (!root) return json{{"gitEnabled", false}};
  // Unknown values become JSON null, so the keys are present whether or not git had an answer.
  auto nullable = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  std::optional<std::string> branch = current_branch_at(git, *root);
  if (!branch) branch = default_remote_branch(git, *root);
  if (!branch) {
    std::vector<std::string> all = list_branches(git, folder);
    // The list order decides between main and master: whichever appears first is taken, and local
    // branches stand before remote ones.
    for (const auto& name : all) {
      if (name == "main" || name == "master") {
        branch = name;
        break;
      }
    }
    if (!branch && !all.empty()) branch = all.front();
  }
  WorkingTree w = detail_at(git, *root);
  // Each value has a query of its own, so a repository without commits gives null for the commit
  // fields and still reports its remote and working tree.
  return json{{"gitEnabled", true},
              {"branch", nullable(branch)},
              {"lastCommit", nullable(query(git, *root, {"log", "-1", "--pretty=format:%h"}))},
              {"commitMessage", nullable(query(git, *root, {"log", "-1", "--pretty=format:%B"}))},
              {"commitAuthor", nullable(query(git, *root, {"log", "-1", "--pretty=format:%an"}))},
              {"repoUrl", nullable(query(git, *root, {"remote", "get-url", "origin"}))},
              {"workingTreeClean", w.clean},
              {"hasTrackedChanges", w.tracked_changes},
              {"hasUntrackedFiles", w.untracked_files}};
}

// The optional fetch has to come before the comparison, because ahead and behind are counted
// against the locally stored copy of the remote branch. Without it the numbers are as old as the
// last fetch.
json get_sync_status(const Runner& git, const std::string& folder, const SyncOptions& options) {
  auto root = repo_root(git, folder);
  if (!root) return json{{"gitEnabled", false}};
  auto nullable = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  std::optional<std::string> branch = some(str::trim(options.branch));
  if (!branch) branch = current_branch_at(git, *root);
  if (!branch) branch = default_remote_branch(git, *root);
  // A failed fetch does not end the call: its text goes into fetchError and the rest is reported
  // from what is known locally.
  json fetch_error = nullptr;
  if (options.fetch) {
    GitResult r = run_git(git, *root, {"fetch", "origin"}, options.fetch_timeout, options.credentials);
    if (!r.ok()) fetch_error = "git fetch failed: " + r.text();
  }
  std::optional<std::string> upstream = get_upstream_ref(git, *root, branch.value_or(""));
  // Stays at its defaults when there is no upstream; "upstream": null tells the reader that there
  // was nothing to compare with.
  AheadBehind ab;
  std::optional<std::string> remote_head;
  if (upstream) {
    ab = get_ahead_behind(git, *root, *upstream);
    remote_head = query(git, *root, {"rev-parse", "--short", "--end-of-options", *upstream});
  }
  WorkingTree w = detail_at(git, *root);
  return json{{"gitEnabled", true},
              {"branch", nullable(branch)},
              {"lastCommit", nullable(query(git, *root, {"log", "-1", "--pretty=format:%h"}))},
              {"upstream", nullable(upstream)},
              {"ahead", ab.ahead},
              {"behind", ab.behind},
              {"remoteHead", nullable(remote_head)},
              {"fetchError", fetch_error},
              {"workingTreeClean", w.clean},
              {"hasTrackedChanges", w.tracked_changes},
              {"hasUntrackedFiles", w.untracked_files}};
}

// ---- Changes -------------------------------------------------------------------------------------------

Outcome maybe_remove_stale_index_lock(const Runner& git, const fs::path& root) {
  // Three answers are possible: success with no text when there was no lock, success with a text
  // when one was removed, and failure when it is in use or its state cannot be found out. Callers
  // stop on failure, since git would refuse to write the index anyway.
  const fs::path lock = root / ".git" / "index.lock";
  std::error_code ec;
  // The usual case, settled without starting lsof.
  if (!fs::exists(lock, ec)) return {true, ""};

  process::SpawnSpec launch;
  launch.argv = {"lsof", lock.string()};
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kNull;
  launch.max_output = 64 << 10;
  process::RunResult r = git.launcher.run_to_completion(launch, std::chrono::seconds(2));

  // A missing lsof is the one start failure with another way to judge. The lock must be at least
  // 30 seconds old: one written 12 seconds ago is refused, one of 45 seconds is removed.
  if (!r.started && r.start_error == std::strerror(ENOENT)) {
    // No lsof here: judge by age.
    auto written = fs::last_write_time(lock, ec);
    if (ec) return {false, "Could not remove stale .git/index.lock: " + ec.message()};
    if (fs::file_time_type::clock::now() - written < std::chrono::seconds(30))
      return {false, "Git lock file is very recent. Wait a few seconds and try again."};
    if (!fs::remove(lock, ec) || ec) return {false, "Could not remove stale .git/index.lock: " + ec.message()};
    return {true, "Removed stale .git/index.lock"};
  }
  // Where lsof exists but gave no answer, the lock stays, because removing one still in use could
  // damage the index another git is writing.
  if (!r.started) return {false, "Could not inspect .git/index.lock: " + r.start_error};
  if (r.timed_out) return {false, "Could not inspect .git/index.lock: lsof timed out after 2s"};
  // lsof succeeds and lists the processes that have the file open. When it finds none it exits
  // with an error code and prints nothing, which leads on to the removal below.
  if (r.exit_status == 0 && !str::trim(r.output).empty())
    return {false, "Another Git process is still using .git/index.lock. Close the process or wait, then try again."};
  // remove returns false without an error when the file is already gone, for instance because its
  // owner finished meanwhile; that counts as success.
  if (!fs::remove(lock, ec) && ec) return {false, "Could not inspect .git/index.lock: " + ec.message()};
  return {true, "Removed stale .git/index.lock"};
}

// Success with an empty message means that the file already had each pattern; a message means it
// was changed. commit_and_push relies on this difference to tell the user about the edit.
Outcome ensure_collaboration_gitignore(const fs::path& root) {
  try {
    bool written = user_files::update_user_text(
        root, ".gitignore", [](const std::optional<std::string>& old) -> std::optional<std::string> {
          std::string text = old.value_or("");
          std::vector<std::string> present;
          // Lines are compared whole after trimming, so "dist/" with a carriage return counts as
          // present, while "dist" without the slash does not and "dist/" is added.
          for (const auto& line : str::split(text, '\n')) present.push_back(str::trim(line));
          std::vector<std::string> missing;
          for (const auto& line : collaboration_gitignore_patterns())
            if (std::find(present.begin(), present.end(), line) == present.end()) missing.push_back(line);
          // No value means no change: the file is left alone, so repeated calls do not add the
          // heading again.
          if (missing.empty()) return std::nullopt;
          // Without this the first added line would run into an unfinished last one. A file
          // holding just "dist/" and no line feed becomes "dist/", an empty line, the heading,
          // then the missing patterns.
          if (!text.empty() && text.back() != '\n') text += "\n";
          text += "\n# Tessaryn collaboration defaults\n";
          for (const auto& line : missing) text += line + "\n";
          return text;
        });
    if (!written) return {true, ""};
    return {true, "Updated .gitignore for collaboration defaults"};
  } catch (const std::exception& e) {
    return {false, std::string("Could not update .gitignore: ") + e.what()};
  }
}

// With no branch given, origin's default is preferred to the branch checked out, unlike in
// pull_branch and commit_and_push, which stay on the current one. Local changes are not inspected
// here; git's own checkout and pull refuse when they would overwrite them.
Outcome checkout_and_pull(const Runner& git, const std::string& folder, const std::string& branch,
                          const GitCredentials& credentials) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository"};
  std::optional<std::string> target = some(str::trim(branch));
  if (!target) target = default_remote_branch(git, *root);
  if (!target) target = current_branch_at(git, *root);
  if (!target) return {false, "Branch name required"};
  if (!is_valid_branch(git, *target)) return {false, "Invalid branch name: " + *target};

  // Comes first because the fallback checkout below starts from origin's copy of the branch, which
  // must be known locally.
  if (GitResult r = run_git(git, *root, {"fetch", "--end-of-options", "origin"}, std::chrono::seconds(60), credentials);
      !r.ok())
    return {false, "git fetch failed: " + r.text()};
  // The closing "--" makes git read the name as a branch, even when a file is called the same. If
  // this fails, -B sets the local branch to origin's and checks it out; the error reported is that
  // of the second try.
  if (!run_git(git, *root, {"checkout", *target, "--"}).ok()) {
    GitResult r = run_git(git, *root, {"checkout", "-B", *target, "origin/" + *target, "--"});
    if (!r.ok()) return {false, "git checkout failed: " + r.text()};
  }
  if (GitResult r =
          run_git(git, *root, {"pull", "--end-of-options", "origin", *target}, std::chrono::seconds(120), credentials);
      !r.ok())
    return {false, "git pull failed: " + r.text()};
  return {true, ""};
}

// Each step is skipped when its result is already there, so calling this on a finished repository
// changes nothing. The path is checked before any folder is made.
Outcome init_local_repo(const Runner& git, const std::string& folder, const std::string& bot_email) {
  if (str::trim(folder).empty()) return {false, "Unsafe path"};
  fs::path root = resolve_path(folder, git.roots.home);
  if (!projects::is_safe_path(git.roots.env, git.roots.home, root)) return {false, "Unsafe path"};
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return {false, "Could not create directory: " + ec.message()};
  }
  if (!fs::exists(root / ".git", ec)) {
    if (GitResult r = run_git(git, root, {"init"}); !r.ok()) return {false, "git init failed: " + r.text()};
  }
  // There is no name for a repository without commits, so a fresh one gets "main" whatever default
  // branch git is configured with. A detached HEAD comes this way too and gets a branch at its
  // commit.
  if (!current_branch_at(git, root)) {
    if (GitResult r = run_git(git, root, {"checkout", "-b", "main"}); !r.ok())
      return {false, "git checkout -b main failed: " + r.text()};
  }
  // Succeeds only if HEAD points to a commit, so existing history gets no "Initial commit" on top.
  if (!run_git(git, root, {"rev-parse", "--verify", "HEAD"}).ok()) {
    if (auto [ok, message] = maybe_remove_stale_index_lock(git, root); !ok) return {false, message};
    run_git(git, root, {"add", "-A"});
    std::vector<std::string> commit = identity_args(bot_email);
    // --allow-empty gives an empty folder a first commit as well, so that HEAD resolves for later
    // queries and pushes.
    commit.insert(commit.end(), {"commit", "--allow-empty", "-m", "Initial commit"});
    std::optional<std::string> lock_failure;
    GitResult r = with_lock_recovery(git, root, commit, kDefaultTimeout, &lock_failure);
    if (lock_failure) return {false, *lock_failure};
    if (!r.ok()) return {false, "git commit failed: " + r.text()};
  }
  return {true, "Git repository ready on " + current_branch_at(git, root).value_or("main")};
}

// For a folder without .git the initial commit made on the way already takes the files. The later
// status then finds nothing, and the first snapshot answers "No changes since last snapshot"
// without a hash.
Snapshot snapshot_local_commit(const Runner& git, const std::string& folder, const std::string& message,
                               const std::string& bot_email) {
  auto failed = [](std::string text) { return Snapshot{false, std::move(text), std::nullopt}; };
  if (str::trim(folder).empty()) return failed("Unsafe path");
  fs::path root = resolve_path(folder, git.roots.home);
  if (!projects::is_safe_path(git.roots.env, git.roots.home, root)) return failed("Unsafe path");
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return failed("Could not create directory: " + ec.message());
  }
  // Must come before anything is staged: "add -A" takes whatever is not ignored, so the patterns
  // have to be in place to keep dependencies, databases and .env files out of the commit.
  if (auto [ok, text] = ensure_collaboration_gitignore(root); !ok) return failed(text);
  if (!fs::exists(root / ".git", ec)) {
    if (auto [ok, text] = init_local_repo(git, root.string(), bot_email); !ok) return failed(text);
  }
  // Clears a leftover lock up front; with_lock_recovery below deals with one that turns up between
  // this check and the command.
  if (auto [ok, text] = maybe_remove_stale_index_lock(git, root); !ok) return failed(text);

  std::optional<std::string> lock_failure;
  GitResult add = with_lock_recovery(git, root, {"add", "-A"}, std::chrono::seconds(120), &lock_failure);
  if (lock_failure) return failed(*lock_failure);
  if (!add.ok()) return failed("git add failed: " + add.text());
  // Read after staging, so new files show up as added. If nothing but ignored paths changed, no
  // commit is made and they remain staged.
  GitResult status = run_git(git, root, {"status", "--porcelain"});
  if (!status.ok()) return failed("git status failed: " + status.text());
  if (!has_relevant_status_changes(status.out)) return {true, "No changes since last snapshot", std::nullopt};

  std::vector<std::string> commit = identity_args(bot_email);
  commit.insert(commit.end(), {"commit", "-m", message});
  // `lock_failure` can be used again because a value set by the add step has already ended the
  // function.
  GitResult r = with_lock_recovery(git, root, commit, std::chrono::seconds(60), &lock_failure);
  if (lock_failure) return failed(*lock_failure);
  if (!r.ok()) return failed("git commit failed: " + r.text());
  // The snapshot is already committed here; if reading its hash fails, success is still reported,
  // without a hash.
  return {true, "Snapshot committed", query(git, root, {"log", "-1", "--pretty=format:%h"})};
}

// ---- Sync operations ----------------------------------------------------------------------------------

namespace {

std::string utc_now_text(const char* fmt) { return local_time::format(local_time::now_utc(), fmt); }

// behind_text(1, "origin/main", "version push") gives "Repository has 1 newer commit on
// origin/main. Pull latest before version push."; any other number gets "commits".
std::string behind_text(int n, const std::string& upstream, const char* what) {
  return "Repository has " + std::to_string(n) + " newer commit" + (n == 1 ? "" : "s") + " on " + upstream +
         ". Pull latest before " + what + ".";
}

// The branch given, else the current one; none when neither is known.
std::optional<std::string> target_branch(const Runner& git, const fs::path& root, const std::string& branch) {
  // There is no fallback to origin's default branch here: on a detached HEAD a pull or push must
  // be told its branch, or it fails.
  if (auto b = some(str::trim(branch))) return b;
  return current_branch_at(git, root);
}

// The branch a pull or push works on (target_branch), checked, once origin is fetched; else why not
// (`fetch_failure` starts the text of a failed fetch).
struct FetchedTarget {
  // Set on success, with `problem` empty; on failure there is no branch and `problem` holds the
  // text for the user.
  std::optional<std::string> branch;
  std::string problem;
};

// The name is settled and checked before the fetch, so a bad one costs no network time. Afterwards
// it can be passed to git and compared with up-to-date remote refs.
FetchedTarget fetched_target(const Runner& git, const fs::path& root, const std::string& branch,
                             const GitCredentials& credentials, const Timeouts& timeouts, const char* fetch_failure) {
  auto target = target_branch(git, root, branch);
  if (!target) return {std::nullopt, "Could not determine target branch"};
  if (!is_valid_branch(git, *target)) return {std::nullopt, "Invalid branch name: " + *target};
  if (GitResult r = run_git(git, root, {"fetch", "origin"}, timeouts.fetch, credentials); !r.ok())
    return {std::nullopt, fetch_failure + r.text()};
  return {std::move(target), ""};
}

}  // namespace

// Local changes are settled first, then come fetch, checkout and a fast-forward pull. The third
// value of a refusal lists the files concerned, so that the caller can show them.
PullOutcome pull_branch(const Runner& git, const std::string& folder, const std::string& branch,
                        const GitCredentials& credentials, bool force, const Timeouts& timeouts) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository", {}};
  // Machine configuration edits are discarded; other tracked changes block (untracked files never do).
  GitResult status = run_git(git, *root, {"status", "--porcelain"});
  if (!status.ok()) return {false, "git status failed: " + status.text(), {}};
  // `blocking` is the part of `tracked` that is not machine configuration. Edits to app.py and
  // .vscode/settings.json give two tracked paths and one blocking; an untracked notes.txt appears
  // in neither.
  std::vector<std::string> tracked, blocking;
  for (const auto& line : parse_status(status.out)) {
    if (line.status == "??") continue;
    tracked.push_back(line.path);
    if (!is_ignored_status_path(line.path)) blocking.push_back(line.path);
  }
  bool stashed = false;
  // Without `force` nothing has been touched yet when this returns, so the user can decide and
  // call again.
  if (!blocking.empty()) {
    if (!force)
      return {false, "Local repo has uncommitted changes. Commit, stash, or discard them before pulling.", blocking};
    std::string label = "Tessaryn: auto-stash before pull (" + utc_now_text("%Y-%m-%d %H:%M") + " UTC)";
    // No paths are named, so the stash takes the machine configuration edits along with the
    // blocking ones. Untracked files stay where they are.
    GitResult r = run_git(git, *root, {"stash", "push", "-m", label}, timeouts.stash);
    if (!r.ok()) return {false, "Could not stash local changes: " + r.text(), blocking};
    stashed = true;
  } else if (!tracked.empty()) {
    // Reached only when `blocking` is empty, so each path discarded here is machine configuration.
    // The "--" keeps a path from being read as an option.
    std::vector<std::string> args = {"restore", "--"};
    args.insert(args.end(), tracked.begin(), tracked.end());
    GitResult r = run_git(git, *root, args);
    if (!r.ok()) return {false, "git restore failed: " + r.text(), tracked};
  }
  FetchedTarget fetched = fetched_target(git, *root, branch, credentials, timeouts, "git fetch failed: ");
  if (!fetched.branch) return {false, fetched.problem, {}};
  const std::optional<std::string>& target = fetched.branch;
  if (GitResult r = run_git(git, *root, {"checkout", *target, "--"}); !r.ok())
    return {false, "git checkout failed: " + r.text(), {}};
  // --ff-only refuses when local and remote history have diverged, so a pull started here neither
  // creates a merge commit nor leaves conflicts in the files.
  GitResult pull =
      run_git(git, *root, {"pull", "--ff-only", "--end-of-options", "origin", *target}, timeouts.pull, credentials);
  if (!pull.ok()) return {false, "git pull failed: " + pull.text(), {}};
  std::string message = pull.out.empty() ? "Pulled successfully" : pull.out;
  // The stash is not applied again here, because that could conflict with the code just pulled;
  // the message tells the user how to do it.
  if (stashed)
    message += "\n\n" + std::to_string(blocking.size()) +
               " local change(s) were stashed to allow this pull: " + str::join(blocking, ", ") +
               ". Run 'git stash pop' to restore them (may need to resolve conflicts against the new code).";
  return {true, message, {}};
}

// The fetch and the comparison with the upstream come before the first write, so a refusal for
// being behind leaves the working tree and .gitignore as they were. With nothing to commit the
// push still runs and sends commits made earlier.
Outcome commit_and_push(const Runner& git, const std::string& folder, const std::string& message,
                        const std::string& branch, const GitCredentials& credentials, const Timeouts& timeouts,
                        const std::optional<Pusher>& pusher, const std::string& bot_email) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository"};
  std::string text = str::trim(message);
  if (text.empty()) return {false, "Commit message required"};
  FetchedTarget fetched = fetched_target(git, *root, branch, credentials, timeouts, "git fetch failed before push: ");
  if (!fetched.branch) return {false, fetched.problem};
  const std::optional<std::string>& target = fetched.branch;
  // Without an upstream, as on the first push of a new branch, there is nothing to be behind of
  // and the check is skipped.
  if (auto upstream = get_upstream_ref(git, *root, *target)) {
    int behind = get_ahead_behind(git, *root, *upstream).behind;
    if (behind > 0) return {false, behind_text(behind, *upstream, "committing or pushing")};
  }
  auto [ignore_ok, ignore_note] = ensure_collaboration_gitignore(*root);
  if (!ignore_ok) return {false, ignore_note};
  // Adds a sentence about .gitignore when this call changed it, so the user learns why the commit
  // holds a file they did not edit.
  auto done = [&](std::string text) -> Outcome {
    if (!ignore_note.empty()) text += " (.gitignore: Tessaryn's collaboration defaults were added, in this commit.)";
    return {true, text};
  };
  if (auto [ok, m] = maybe_remove_stale_index_lock(git, *root); !ok) return {false, m};
  std::optional<std::string> lock_failure;
  GitResult add = with_lock_recovery(git, *root, {"add", "-A"}, timeouts.add, &lock_failure);
  if (lock_failure) return {false, *lock_failure};
  if (!add.ok()) return {false, "git add failed: " + add.text()};
  GitResult status = run_git(git, *root, {"status", "--porcelain"});
  if (!status.ok()) return {false, "git status failed: " + status.text()};
  if (has_relevant_status_changes(status.out)) {
    std::vector<std::string> commit;
    // With a pusher the product is author and committer, using the address that came with the
    // pusher, and the person is named in the message. The empty line before "Pushed-by:" sets it
    // apart as a trailer that git tools can read.
    if (pusher) {
      commit = identity_args(pusher->bot_email);
      commit.insert(commit.end(), {"commit", "-m", text + "\n\nPushed-by: " + pusher->name});
    } else {
      // Without a pusher the user's own git identity is used when one is configured, and the
      // product's otherwise.
      commit = commit_identity(git, *root, Author::kUserElseProduct, bot_email);
      commit.insert(commit.end(), {"commit", "-m", text});
    }
    GitResult r = run_git(git, *root, commit, timeouts.commit);
    if (!r.ok()) return {false, "git commit failed: " + r.text()};
  }
  GitResult push = run_git(git, *root, {"push", "--end-of-options", "origin", *target}, timeouts.push, credentials);
  if (!push.ok()) {
    // The words come from run_git's timeout message or from ssh's "Connection timed out"; lowering
    // the text catches either spelling.
    if (str::lower(push.text()).find("timed out") != std::string::npos) {
      // The remote may have taken the push before the answer was lost: look again.
      GitResult fetch = run_git(git, *root, {"fetch", "origin"}, timeouts.fetch, credentials);
      auto upstream = fetch.ok() ? get_upstream_ref(git, *root, *target) : std::nullopt;
      // Zero ahead after a fresh fetch means that the upstream has each commit of HEAD, so the
      // push did arrive. If the fetch fails or commits are still missing there, the push is
      // reported as failed.
      if (upstream && get_ahead_behind(git, *root, *upstream).ahead == 0)
        return done("Push completed, but the local command timed out before Tessaryn received the final response.");
    }
    return {false, "git push failed: " + push.text()};
  }
  // Git writes its push progress to the error stream, so `out` is usually empty and the fixed
  // sentence is used.
  return done(push.out.empty() ? "Pushed successfully" : push.out);
}

std::string version_file_text(const std::string& version) { return version + "\n"; }

// Puts the new entry on top and keeps the old text below it. Version "1.4.0" with the note "Faster
// start" gives the heading with v1.4.0 and the date, the note, an empty line, "---", another empty
// line, then the old text; a blank note leaves its line out.
std::string changelog_text(const std::string& version, const std::string& note, const std::string& date,
                           const std::optional<std::string>& old) {
  std::string out = "## v" + version + " \u2014 " + date + "\n";
  std::string n = str::trim(note);
  if (!n.empty()) out += n + "\n";
  out += "\n---\n\n";
  std::string rest = old.value_or("");
  if (!rest.empty() && rest.back() != '\n') rest += '\n';
  return out + rest;
}

// Gives the version without its leading v's, or none and the reason: " v1.2.0 " becomes "1.2.0",
// while "v" alone leaves nothing and is refused. The prefix must go because the changelog heading
// adds its own.
std::pair<std::optional<std::string>, std::string> clean_version(const std::string& version) {
  std::string v = str::trim(version);
  size_t i = 0;
  while (i < v.size() && (v[i] == 'v' || v[i] == 'V')) ++i;
  v = v.substr(i);
  if (v.empty()) return {std::nullopt, "Version is required"};
  // A line feed would break the one-line VERSION file, the heading and the commit subject. The
  // unsigned type matters: as plain char, bytes of non-ASCII letters could be negative and pass
  // for control characters. The limit counts bytes, so 64 pass and 65 do not.
  bool control = std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (control || v.size() > 64) return {std::nullopt, "version must be one line of at most 64 characters"};
  return {v, ""};
}

// Being behind the upstream is thrown here as a conflict error, where commit_and_push returns a
// failed Outcome; callers have to handle both ways. The check precedes the file changes, so a
// conflict leaves the folder unedited.
Outcome commit_version_and_push(const Runner& git, const std::string& folder, const std::string& version,
                                const std::string& note, const std::string& branch, const GitCredentials& credentials,
                                const Timeouts& timeouts, const std::string& today, const std::string& bot_email) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository"};
  auto [v, problem] = clean_version(version);
  if (!v) return {false, problem};
  FetchedTarget fetched =
      fetched_target(git, *root, branch, credentials, timeouts, "git fetch failed before version push: ");
  if (!fetched.branch) return {false, fetched.problem};
  const std::optional<std::string>& target = fetched.branch;
  if (auto upstream = get_upstream_ref(git, *root, *target)) {
    int behind = get_ahead_behind(git, *root, *upstream).behind;
    if (behind > 0) throw errors::StatusError::conflict(behind_text(behind, *upstream, "version push"));
  }
  // An empty `today` means the current date in UTC, so the entry does not depend on the server's
  // time zone.
  std::string date = today.empty() ? utc_now_text("%Y-%m-%d") : today;
  try {
    // VERSION is replaced whatever it held, while CHANGELOG.md receives its old text and gets the
    // new entry in front.
    user_files::update_user_text(
        *root, "VERSION",
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return version_file_text(*v); });
    user_files::update_user_text(*root, "CHANGELOG.md", [&](const std::optional<std::string>& old) {
      return std::optional<std::string>(changelog_text(*v, note, date, old));
    });
  } catch (const std::exception& e) {
    return {false, std::string("Could not write version metadata: ") + e.what()};
  }
  // Names the two files instead of staging everything, so edits elsewhere that the user has not
  // staged stay out of the version commit.
  if (GitResult r = run_git(git, *root, {"add", "--", "VERSION", "CHANGELOG.md"}, timeouts.commit); !r.ok())
    return {false, "git add version metadata failed: " + r.text()};
  std::vector<std::string> commit = identity_args(bot_email);
  commit.insert(commit.end(), {"commit", "-m", "Bump application version to " + *v});
  if (GitResult r = run_git(git, *root, commit, timeouts.commit); !r.ok())
    return {false, "git commit version metadata failed: " + r.text()};
  GitResult push = run_git(git, *root, {"push", "--end-of-options", "origin", *target}, timeouts.push, credentials);
  if (!push.ok()) return {false, "git push version metadata failed: " + push.text()};
  return {true, push.out.empty() ? "Version " + *v + " committed and pushed" : push.out};
}

namespace {

// The top-level names a folder may hold and still count as empty for a clone: tool folders, the
// files desktops leave, and what the product itself writes into a project folder (agent files).
bool harmless_before_clone(const std::string& name) {
  // The names are compared without regard to what lies inside. ".git" is in the list because
  // clone_repository examines it separately and accepts one without commits.
  static const std::vector<std::string> tools = {".idea",     ".claude",     ".cursor",   ".vscode", ".windsurf",
                                                 "Thumbs.db", "desktop.ini", ".DS_Store", ".git"};
  if (std::find(tools.begin(), tools.end(), name) != tools.end()) return true;
  // Written paths may lie in folders, so their first part is compared: for "docs/guide.md" that is
  // "docs". A path without a slash is compared whole, as find then gives npos.
  for (const auto& p : agent_config::written_paths())
    if (p.substr(0, p.find('/')) == name) return true;
  return false;
}

// The product's agent files, moved out of the way of a checkout into a folder of .git. Afterwards each
// comes back unless the checkout brought a file of that path; those stay in .git/tessaryn-agent-files
// (a user's own text in them is never lost) and the caller writes the product's part into the clone's.
class AgentFilesAside {
 public:
  // Needs an existing .git, so it is created after init. A folder inside .git is not part of the
  // working tree, so the checkout does not see the files there, and moving within the repository
  // can be a plain rename.
  explicit AgentFilesAside(const fs::path& root) : root_(root), aside_(root / ".git" / "tessaryn-agent-files") {
    std::error_code ec;
    for (const auto& rel : agent_config::written_paths()) {
      fs::path from = root_ / rel;
      // symlink_status does not follow links, so a symbolic link is left in place, as are folders
      // and missing paths.
      if (!fs::is_regular_file(fs::symlink_status(from, ec))) continue;
      fs::path to = aside_ / rel;
      fs::create_directories(to.parent_path(), ec);
      fs::rename(from, to, ec);
      // Only files that were really moved are noted, so put_back does not touch one whose rename
      // failed.
      if (!ec) moved_.push_back(rel);
    }
  }
  // Every file the checkout did not bring goes back; the folders of the aside left empty go.
  void put_back() {
    std::error_code ec;
    for (const auto& rel : moved_) {
      fs::path to = root_ / rel;
      // Looks at the entry itself, so even a link with a missing target counts as brought by the
      // checkout and is not overwritten.
      if (fs::exists(fs::symlink_status(to, ec))) continue;  // the checkout brought its own
      fs::create_directories(to.parent_path(), ec);
      fs::rename(aside_ / rel, to, ec);
    }
    // Folders go from the innermost outwards: for "a/b/c.md" first a/b, then a. remove does not
    // delete a folder with something in it, so a file kept aside also keeps the folders above it.
    for (const auto& rel : moved_)
      for (fs::path d = (aside_ / rel).parent_path(); d != aside_ && d != d.parent_path(); d = d.parent_path())
        fs::remove(d, ec);  // only when empty
    fs::remove(aside_, ec);
    // Makes a second call do nothing, since the destructor calls this again after an explicit one.
    moved_.clear();
  }
  // Covers each way out of the clone, success and failure alike, so a failed checkout gives the
  // folder its agent files back.
  ~AgentFilesAside() { put_back(); }
  AgentFilesAside(const AgentFilesAside&) = delete;
  AgentFilesAside& operator=(const AgentFilesAside&) = delete;

 private:
  fs::path root_, aside_;
  std::vector<std::string> moved_;
};

}  // namespace

// Built from init, remote, fetch and checkout, because `git clone` refuses a folder that is not
// empty and this one may already hold tool and agent files. A failed attempt can be repeated: the
// .git it left has no commit and is taken up again.
Outcome clone_repository(const Runner& git, const std::string& folder, const std::string& remote_url,
                         const GitCredentials& credentials, const Timeouts& timeouts) {
  if (str::trim(folder).empty()) return {false, "Unsafe path"};
  fs::path root = resolve_path(folder, git.roots.home);
  if (!projects::is_safe_path(git.roots.env, git.roots.home, root)) return {false, "Unsafe path"};
  std::error_code ec;
  if (fs::exists(root, ec)) {
    std::vector<std::string> others;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!harmless_before_clone(name)) others.push_back(name);
    }
    if (!others.empty()) {
      // Names at most five entries: with seven in the way, five are listed and "..." follows.
      std::vector<std::string> first(others.begin(), others.begin() + std::min<size_t>(5, others.size()));
      return {false, "Target directory must be empty to clone. Found: " + str::join(first, ", ") +
                         (others.size() > 5 ? "..." : "")};
    }
    // A .git whose HEAD has no commit is accepted; one with history is refused, since the checkout
    // below resets a branch.
    if (fs::exists(root / ".git", ec) && run_git(git, root, {"rev-parse", "--verify", "HEAD"}).ok())
      return {false, "Target directory is already a Git repository with commits. Use Pull/Sync instead of Clone."};
  } else {
    fs::create_directories(root, ec);
    if (ec) return {false, "Could not create directory: " + ec.message()};
  }
  if (!fs::exists(root / ".git", ec))
    if (GitResult r = run_git(git, root, {"init"}); !r.ok()) return {false, "git init failed: " + r.text()};
  std::string url = str::trim(remote_url);
  // `remote add` fails when origin exists, as after an earlier attempt, so its address is replaced
  // in that case.
  if (query(git, root, {"remote", "get-url", "origin"})) {
    if (GitResult r = run_git(git, root, {"remote", "set-url", "--", "origin", url}); !r.ok())
      return {false, "git remote set-url failed: " + r.text()};
  } else if (GitResult r = run_git(git, root, {"remote", "add", "--", "origin", url}); !r.ok()) {
    return {false, "git remote add failed: " + r.text()};
  }
  // Has to precede the choice of a branch, which reads the remote refs this brings.
  if (GitResult r = run_git(git, root, {"fetch", "origin"}, timeouts.clone_fetch, credentials); !r.ok())
    return {false, "git fetch failed: " + r.text()};
  // The remote's default is tried first, then main and master, without repeats: "develop" gives
  // develop, main, master, and "main" gives main, master.
  std::vector<std::string> candidates;
  if (auto d = default_remote_branch(git, root)) candidates.push_back(*d);
  for (const char* b : {"main", "master"})
    if (std::find(candidates.begin(), candidates.end(), b) == candidates.end()) candidates.push_back(b);
  std::vector<std::string> failures;
  // Moved away just before the checkout, which would refuse to overwrite untracked files of the
  // same name. The earlier steps do not touch the working tree and can fail without the files
  // having moved.
  AgentFilesAside aside(root);
  for (const auto& c : candidates) {
    if (!is_valid_branch(git, c)) continue;
    // -B creates the local branch at origin's commit, or resets it there. The first candidate that
    // works ends the loop; the errors of the others are collected for the final message.
    GitResult r = run_git(git, root, {"checkout", "-B", c, "origin/" + c, "--"});
    if (r.ok()) return {true, "Successfully cloned project"};
    failures.push_back(r.text().empty() ? "origin/" + c : r.text());
  }
  return {false, "git checkout failed: " + str::join(failures, "; ")};
}

// Stores the address without contacting it, so a wrong one shows up at the next fetch or push. The
// "--" keeps an address that starts with a dash from being read as an option.
Outcome set_remote_origin(const Runner& git, const std::string& folder, const std::string& remote_url) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository"};
  std::string url = str::trim(remote_url);
  if (query(git, *root, {"remote", "get-url", "origin"})) {
    if (GitResult r = run_git(git, *root, {"remote", "set-url", "--", "origin", url}); !r.ok())
      return {false, "Failed to update remote: " + r.text()};
  } else if (GitResult r = run_git(git, *root, {"remote", "add", "--", "origin", url}); !r.ok()) {
    return {false, "Failed to add remote: " + r.text()};
  }
  return {true, "Remote origin configured"};
}

Outcome push_initial_branch(const Runner& git, const std::string& folder, const GitCredentials& credentials,
                            const Timeouts& timeouts) {
  auto root = repo_root(git, folder);
  if (!root) return {false, "Not a git repository"};
  std::optional<std::string> branch = current_branch_at(git, *root);
  // Unlike rev-parse, this names the branch of a repository without commits too. On a detached
  // HEAD it prints nothing, which query turns into none, and "main" is used.
  if (!branch) branch = query(git, *root, {"branch", "--show-current"});
  std::string b = branch.value_or("main");
  if (!is_valid_branch(git, b)) return {false, "Invalid branch name: " + b};
  // -u records origin's branch as the upstream, so that get_upstream_ref later finds it through
  // "@{u}".
  GitResult r =
      run_git(git, *root, {"push", "-u", "--end-of-options", "origin", b}, timeouts.initial_push, credentials);
  if (!r.ok()) return {false, "git push failed: " + r.text()};
  return {true, "Pushed to remote successfully"};
}

}  // namespace zom::git
