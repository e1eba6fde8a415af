#include "services/git/git.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/config.h"
#include "base/secret_env.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/agent_config/user_files.h"
#include "services/projects/allowed_roots.h"

namespace zom::git {

namespace {

constexpr std::size_t kOutputCap = 8 << 20;  // git's answers here are lines of status and names
constexpr const char* kPasswordVar = "TESSARYN_GIT_PWD";

// A file of one run (key or askpass script): made private, deleted when the run is over.
class RunFile {
 public:
  RunFile(const std::string& content, mode_t mode) {
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-git-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
    path_ = tmpl;
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~RunFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool blank(const std::optional<std::string>& v) { return !v || str::trim(*v).empty(); }

std::optional<std::string> some(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The resolved root of a repository folder inside the allowed roots; none otherwise.
std::optional<fs::path> repo_root(const Environment& env, const std::string& folder) {
  if (str::trim(folder).empty()) return std::nullopt;
  fs::path root = resolve_path(folder);
  if (!projects::is_safe_path(env, root)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) return std::nullopt;
  return root;
}

std::optional<std::string> query(const fs::path& root, const std::vector<std::string>& args) {
  GitResult r = run_git(root, args);
  if (!r.ok()) return std::nullopt;
  return some(r.out);
}

std::optional<std::string> current_branch_at(const fs::path& root) {
  auto b = query(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!b || *b == "HEAD") return std::nullopt;
  return b;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : str::split(text, '\n')) {
    std::string t = str::trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

WorkingTree detail_at(const fs::path& root) {
  WorkingTree w;
  GitResult r = run_git(root, {"status", "--porcelain"});
  if (!r.ok()) return w;
  for (const auto& line : parse_status(r.out)) {
    if (is_ignored_status_path(line.path)) continue;
    if (line.status == "??") w.untracked_files = true;
    else w.tracked_changes = true;
  }
  w.clean = !w.tracked_changes && !w.untracked_files;
  return w;
}

// The branch as Git takes it for a branch, and not an option.
bool valid_branch(const fs::path& root, const std::string& branch) {
  if (branch.empty() || branch.front() == '-') return false;
  return run_git(root, {"check-ref-format", "--branch", branch}).ok();
}

bool mentions_index_lock(const GitResult& r) { return r.text().find("index.lock") != std::string::npos; }

// A step that may meet a lock left by a killed run: the lock step once, then the step once more.
GitResult with_lock_recovery(const fs::path& root, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, std::optional<std::string>* lock_failure) {
  GitResult r = run_git(root, args, timeout);
  if (r.ok() || !mentions_index_lock(r)) return r;
  auto [ok, message] = maybe_remove_stale_index_lock(root);
  if (!ok) {
    *lock_failure = message;
    return r;
  }
  return run_git(root, args, timeout);
}

std::vector<std::string> identity_args(const std::string& bot_email) {
  return {"-c", "user.name=Tessaryn", "-c", "user.email=" + bot_email};
}

}  // namespace

// ---- Running git ---------------------------------------------------------------------------------------

std::string ssh_command(bool with_password, const std::optional<fs::path>& key_file) {
  std::string cmd = "ssh -o StrictHostKeyChecking=accept-new";
  if (!with_password) cmd += " -o BatchMode=yes";
  if (key_file) cmd += " -i " + key_file->string();
  return cmd;
}

std::string bot_email(const nlohmann::ordered_json& config) {
  const auto& v = config::at_path(config, "deploy.git_bot_email");
  if (v.is_string() && !str::trim(v.get<std::string>()).empty()) return str::trim(v.get<std::string>());
  return kDefaultBotEmail;
}

GitResult run_git(const fs::path& root, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                  const GitCredentials& credentials) {
  GitResult result;
  try {
    process::SpawnSpec launch;
    launch.argv = {"git", "-c", "protocol.ext.allow=never"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.cwd = root;
    launch.drop_env = secret_env::present_names();
    launch.in = process::SpawnSpec::Stream::kNull;
    launch.out = process::SpawnSpec::Stream::kPipe;
    launch.err = process::SpawnSpec::Stream::kPipe;
    launch.own_process_group = true;
    // A checkout's files are the user's project files, with the modes any git client gives them.
    launch.umask = 022;
    launch.max_output = kOutputCap;
    launch.extra_env["GIT_TERMINAL_PROMPT"] = "0";

    std::unique_ptr<RunFile> key, askpass;
    if (!blank(credentials.private_key)) key = std::make_unique<RunFile>(*credentials.private_key, 0600);
    bool with_password = credentials.password && !credentials.password->empty();
    if (with_password) {
      askpass = std::make_unique<RunFile>(std::string("#!/bin/sh\nprintf '%s\\n' \"$") + kPasswordVar + "\"\n", 0700);
      launch.extra_env[kPasswordVar] = *credentials.password;
      launch.extra_env["SSH_ASKPASS"] = askpass->path().string();
      launch.extra_env["SSH_ASKPASS_REQUIRE"] = "force";
      launch.extra_env["DISPLAY"] = "dummy:0";
    }
    launch.extra_env["GIT_SSH_COMMAND"] =
        ssh_command(with_password, key ? std::optional<fs::path>(key->path()) : std::nullopt);

    process::RunResult r = process::run_to_completion(launch, timeout);
    if (!r.started) {
      result.err = r.start_error == std::strerror(ENOENT) ? "git executable was not found" : r.start_error;
      return result;
    }
    if (r.timed_out) {
      long long secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      result.err = "git " + str::join(args, " ") + " timed out after " + std::to_string(secs) + "s";
      return result;
    }
    result.out = str::trim(r.output);
    result.err = str::trim(r.error_output);
    if (r.exit_status) result.code = *r.exit_status;
    else if (result.err.empty()) result.err = "git ended by signal " + std::to_string(r.term_signal.value_or(0));
  } catch (const std::exception& e) {
    result = GitResult{};
    result.err = e.what();
  }
  return result;
}

// ---- Folders -------------------------------------------------------------------------------------------

fs::path resolve_path(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(app_paths::expand_user(str::trim(folder)), ec);
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// ---- Status --------------------------------------------------------------------------------------------

const std::vector<std::string>& machine_config_paths() {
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

bool is_ignored_status_path(std::string_view path) {
  std::string p = str::trim(path);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return false;
  for (const auto& m : machine_config_paths())
    if (p == m) return true;
  // Without FNM_PATHNAME a "*" matches "/" as well.
  return ::fnmatch("Corvane Backups/Corvane_backup_*", p.c_str(), 0) == 0;
}

std::vector<StatusLine> parse_status(std::string_view text) {
  std::vector<StatusLine> out;
  for (auto line : str::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (str::trim(line).empty()) continue;
    // The runner trims the whole output: a first line whose first status column was blank lost it.
    if (line.size() < 3 || line[2] != ' ') line = " " + line;
    if (line.size() < 4) continue;
    StatusLine s{line.substr(0, 2), str::trim(line.substr(3))};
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

bool has_relevant_status_changes(std::string_view text) {
  for (const auto& s : parse_status(text))
    if (!is_ignored_status_path(s.path)) return true;
  return false;
}

WorkingTree working_tree_detail(const Environment& env, const std::string& folder) {
  auto root = repo_root(env, folder);
  if (!root) return {};
  return detail_at(*root);
}

bool is_working_tree_clean(const Environment& env, const std::string& folder) {
  return working_tree_detail(env, folder).clean;
}

// ---- Queries -------------------------------------------------------------------------------------------

std::optional<std::string> get_current_branch(const Environment& env, const std::string& folder) {
  auto root = repo_root(env, folder);
  return root ? current_branch_at(*root) : std::nullopt;
}

std::optional<std::string> get_last_commit(const Environment& env, const std::string& folder) {
  auto root = repo_root(env, folder);
  return root ? query(*root, {"log", "-1", "--pretty=format:%h"}) : std::nullopt;
}

std::optional<std::string> default_remote_branch(const fs::path& root) {
  if (auto head = query(root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && str::starts_with(*head, "origin/"))
    return some(head->substr(7));
  GitResult r = run_git(root, {"branch", "-r", "--format=%(refname:short)"});
  if (!r.ok()) return std::nullopt;
  for (const auto& name : lines_of(r.out))
    if (str::starts_with(name, "origin/") && !str::ends_with(name, "/HEAD")) return name.substr(7);
  return std::nullopt;
}

std::vector<std::string> list_branches(const Environment& env, const std::string& folder) {
  std::vector<std::string> out;
  auto root = repo_root(env, folder);
  if (!root) return out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (GitResult r = run_git(*root, {"branch", "--format=%(refname:short)"}); r.ok())
    for (const auto& name : lines_of(r.out)) add(name);
  if (GitResult r = run_git(*root, {"branch", "-r", "--format=%(refname:short)"}); r.ok())
    for (const auto& name : lines_of(r.out))
      if (str::starts_with(name, "origin/") && name.find("HEAD") == std::string::npos) add(name.substr(7));
  return out;
}

json get_git_info(const Environment& env, const std::string& folder) {
  auto root = repo_root(env, folder);
  if (!root) return json{{"gitEnabled", false}};
  auto nullable = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  std::optional<std::string> branch = current_branch_at(*root);
  if (!branch) branch = default_remote_branch(*root);
  if (!branch) {
    std::vector<std::string> all = list_branches(env, folder);
    for (const auto& name : all) {
      if (name == "main" || name == "master") {
        branch = name;
        break;
      }
    }
    if (!branch && !all.empty()) branch = all.front();
  }
  WorkingTree w = detail_at(*root);
  return json{{"gitEnabled", true},
              {"branch", nullable(branch)},
              {"lastCommit", nullable(query(*root, {"log", "-1", "--pretty=format:%h"}))},
              {"commitMessage", nullable(query(*root, {"log", "-1", "--pretty=format:%B"}))},
              {"commitAuthor", nullable(query(*root, {"log", "-1", "--pretty=format:%an"}))},
              {"repoUrl", nullable(query(*root, {"remote", "get-url", "origin"}))},
              {"workingTreeClean", w.clean},
              {"hasTrackedChanges", w.tracked_changes},
              {"hasUntrackedFiles", w.untracked_files}};
}

// ---- Changes -------------------------------------------------------------------------------------------

Outcome maybe_remove_stale_index_lock(const fs::path& root) {
  const fs::path lock = root / ".git" / "index.lock";
  std::error_code ec;
  if (!fs::exists(lock, ec)) return {true, ""};

  process::SpawnSpec launch;
  launch.argv = {"lsof", lock.string()};
  launch.drop_env = secret_env::present_names();
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kNull;
  launch.max_output = 64 << 10;
  process::RunResult r = process::run_to_completion(launch, std::chrono::seconds(2));

  if (!r.started && r.start_error == std::strerror(ENOENT)) {
    // No lsof here: judge by age.
    auto written = fs::last_write_time(lock, ec);
    if (ec) return {false, "Could not remove stale .git/index.lock: " + ec.message()};
    if (fs::file_time_type::clock::now() - written < std::chrono::seconds(30))
      return {false, "Git lock file is very recent. Wait a few seconds and try again."};
    if (!fs::remove(lock, ec) || ec) return {false, "Could not remove stale .git/index.lock: " + ec.message()};
    return {true, "Removed stale .git/index.lock"};
  }
  if (!r.started) return {false, "Could not inspect .git/index.lock: " + r.start_error};
  if (r.timed_out) return {false, "Could not inspect .git/index.lock: lsof timed out after 2s"};
  if (r.exit_status == 0 && !str::trim(r.output).empty())
    return {false, "Another Git process is still using .git/index.lock. Close the process or wait, then try again."};
  if (!fs::remove(lock, ec) && ec) return {false, "Could not inspect .git/index.lock: " + ec.message()};
  return {true, "Removed stale .git/index.lock"};
}

Outcome ensure_collaboration_gitignore(const fs::path& root) {
  try {
    bool written = agent_config::update_user_text(
        root, ".gitignore", [](const std::optional<std::string>& old) -> std::optional<std::string> {
          std::string text = old.value_or("");
          std::vector<std::string> present;
          for (const auto& line : str::split(text, '\n')) present.push_back(str::trim(line));
          std::vector<std::string> missing;
          for (const auto& line : collaboration_gitignore_patterns())
            if (std::find(present.begin(), present.end(), line) == present.end()) missing.push_back(line);
          if (missing.empty()) return std::nullopt;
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

Outcome checkout_and_pull(const Environment& env, const std::string& folder, const std::string& branch) {
  auto root = repo_root(env, folder);
  if (!root) return {false, "Not a git repository"};
  std::optional<std::string> target = some(str::trim(branch));
  if (!target) target = default_remote_branch(*root);
  if (!target) target = current_branch_at(*root);
  if (!target) return {false, "Branch name required"};
  if (!valid_branch(*root, *target)) return {false, "Invalid branch name: " + *target};

  if (GitResult r = run_git(*root, {"fetch", "--end-of-options", "origin"}, std::chrono::seconds(60)); !r.ok())
    return {false, "git fetch failed: " + r.text()};
  if (!run_git(*root, {"checkout", *target, "--"}).ok()) {
    GitResult r = run_git(*root, {"checkout", "-B", *target, "origin/" + *target, "--"});
    if (!r.ok()) return {false, "git checkout failed: " + r.text()};
  }
  if (GitResult r = run_git(*root, {"pull", "--end-of-options", "origin", *target}, std::chrono::seconds(120)); !r.ok())
    return {false, "git pull failed: " + r.text()};
  return {true, ""};
}

Outcome init_local_repo(const Environment& env, const std::string& folder, const std::string& bot_email) {
  if (str::trim(folder).empty()) return {false, "Unsafe path"};
  fs::path root = resolve_path(folder);
  if (!projects::is_safe_path(env, root)) return {false, "Unsafe path"};
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return {false, "Could not create directory: " + ec.message()};
  }
  if (!fs::exists(root / ".git", ec)) {
    if (GitResult r = run_git(root, {"init"}); !r.ok()) return {false, "git init failed: " + r.text()};
  }
  if (!current_branch_at(root)) {
    if (GitResult r = run_git(root, {"checkout", "-b", "main"}); !r.ok())
      return {false, "git checkout -b main failed: " + r.text()};
  }
  if (!run_git(root, {"rev-parse", "--verify", "HEAD"}).ok()) {
    if (auto [ok, message] = maybe_remove_stale_index_lock(root); !ok) return {false, message};
    run_git(root, {"add", "-A"});
    std::vector<std::string> commit = identity_args(bot_email);
    commit.insert(commit.end(), {"commit", "--allow-empty", "-m", "Initial commit"});
    std::optional<std::string> lock_failure;
    GitResult r = with_lock_recovery(root, commit, kDefaultTimeout, &lock_failure);
    if (lock_failure) return {false, *lock_failure};
    if (!r.ok()) return {false, "git commit failed: " + r.text()};
  }
  return {true, "Git repository ready on " + current_branch_at(root).value_or("main")};
}

Snapshot snapshot_local_commit(const Environment& env, const std::string& folder, const std::string& message,
                               const std::string& bot_email) {
  auto failed = [](std::string text) { return Snapshot{false, std::move(text), std::nullopt}; };
  if (str::trim(folder).empty()) return failed("Unsafe path");
  fs::path root = resolve_path(folder);
  if (!projects::is_safe_path(env, root)) return failed("Unsafe path");
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return failed("Could not create directory: " + ec.message());
  }
  if (auto [ok, text] = ensure_collaboration_gitignore(root); !ok) return failed(text);
  if (!fs::exists(root / ".git", ec)) {
    if (auto [ok, text] = init_local_repo(env, root.string(), bot_email); !ok) return failed(text);
  }
  if (auto [ok, text] = maybe_remove_stale_index_lock(root); !ok) return failed(text);

  std::optional<std::string> lock_failure;
  GitResult add = with_lock_recovery(root, {"add", "-A"}, std::chrono::seconds(120), &lock_failure);
  if (lock_failure) return failed(*lock_failure);
  if (!add.ok()) return failed("git add failed: " + add.text());
  GitResult status = run_git(root, {"status", "--porcelain"});
  if (!status.ok()) return failed("git status failed: " + status.text());
  if (!has_relevant_status_changes(status.out)) return {true, "No changes since last snapshot", std::nullopt};

  std::vector<std::string> commit = identity_args(bot_email);
  commit.insert(commit.end(), {"commit", "-m", message});
  GitResult r = with_lock_recovery(root, commit, std::chrono::seconds(60), &lock_failure);
  if (lock_failure) return failed(*lock_failure);
  if (!r.ok()) return failed("git commit failed: " + r.text());
  return {true, "Snapshot committed", query(root, {"log", "-1", "--pretty=format:%h"})};
}

}  // namespace zom::git
