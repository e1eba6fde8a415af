// The Git layer against the real git program: bare origins and clones made in temporary folders
// that TESSARYN_ALLOWED_PROJECT_ROOTS admits (no network).
#include "services/git/git.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/errors.h"
#include "base/strings.h"
#include "services/launcher_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::git {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Runs a shell line that must succeed (test set-up: origins, commits, pushes) and gives its output.
std::string sh(const std::string& line) {
  auto r = testing_support::run_shell("set -e; " + line + " 2>&1");
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  return str::trim(r.out);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

const char* kIdentity = "git -c user.name=Dev -c user.email=dev@example.test";

class GitLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::find_program("git")) GTEST_SKIP() << "git is not installed";
  }
  // A bare origin with `main` (README) and `feature/login` (one more commit), and a clone of it at
  // `main`.
  fs::path clone_with_origin() {
    fs::path seed = tmp_ / "seed";
    sh("git init -q --bare -b main " + q(origin_) + " && git init -q -b main " + q(seed) + " && cd " + q(seed) +
       " && echo hi > README && git add README && " + kIdentity + " commit -qm first && git remote add origin " +
       q(origin_) + " && git push -q origin main && git checkout -qb feature/login && echo in > login.txt && git add " +
       "login.txt && " + kIdentity + " commit -qm login && git push -q origin feature/login");
    fs::path work = tmp_ / "work";
    sh("git clone -q -b main " + q(origin_) + " " + q(work));
    return work;
  }

  TempDir tmp_;
  // The settings as start-up reads them: projects may lie in the test's folder.
  const Environment env_ = [this] {
    Environment env;
    env.allowed_project_roots = tmp_.path().string();
    return env;
  }();
  // The allowed roots with the context's home folder, one of the test's.
  const projects::ProjectRoots roots_{env_, tmp_ / "home"};
  fs::path origin_ = tmp_ / "origin.git";
  // The runner of a context: its children start from this process's environment, its run files go
  // in the test's own temporary folder.
  Runner git_{roots_, ProcessLauncher::system(), tmp_ / "tmp"};
  // The runner with a launcher whose children start from other variables.
  Runner runner_with(const ProcessLauncher& launcher) const { return Runner{roots_, launcher, git_.temp}; }
};

// The runner: what git's environment holds, credentials that live for one run, the time-out that
// takes git's children too, a missing program, and the ext:: transport refused.
TEST_F(GitLayerTest, RunnerEnvironmentCredentialsTimeOutAndRefusedTransport) {
  // A secret in the environment git starts from.
  const ProcessLauncher with_secret = launcher_testing::launcher_with({{"TESSARYN_SECRETS_KEY", "never-for-git"}});
  const Runner git = runner_with(with_secret);
  // ssh reads and writes the backend's known_hosts file (the one of the run's credentials), not the one
  // of the account's home folder.
  const std::string hosts = (tmp_ / "ssh dir" / "known_hosts").string();
  const std::string ssh = "ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" + hosts + "'";
  fs::path probe = tmp_ / "probe.git";
  fs::path probe_work = tmp_ / "probe-work";
  sh("git init -q --bare " + q(probe) + " && git init -q " + q(probe_work));
  // A fetch from a local path runs its upload-pack command through the shell with the run's environment.
  fs::path dump = tmp_ / "env.txt";
  auto fetch_dumping = [&](const std::string& more) {
    return std::vector<std::string>{
        "fetch",
        "--upload-pack=env > " + dump.string() + "; cat \"$SSH_ASKPASS\" >> " + dump.string() + "; " + more + "; false",
        probe.string()};
  };
  GitResult r = run_git(git, probe_work, fetch_dumping("\"$SSH_ASKPASS\" >> " + dump.string()), kDefaultTimeout,
                        {.password = "pw 'quoted' $x", .known_hosts = hosts});
  std::string env = testing_support::read_file(dump);
  EXPECT_NE(env.find("pw 'quoted' $x\n"), std::string::npos) << "the askpass script prints the password it reads";
  EXPECT_EQ(env.find("never-for-git"), std::string::npos);
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(env.find("GIT_SSH_COMMAND=" + ssh + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("SSH_ASKPASS_REQUIRE=force\n"), std::string::npos);
  EXPECT_EQ(env.find("pw 'quoted'"), env.find("TESSARYN_GIT_PWD=") + 17) << "only in the run's variable";
  auto askpass = env.substr(env.find("SSH_ASKPASS=") + 12);
  askpass = askpass.substr(0, askpass.find('\n'));
  EXPECT_EQ(fs::path(askpass).parent_path(), git.temp) << "the script is made in the runner's temporary folder";
  EXPECT_FALSE(fs::exists(askpass)) << "the script is deleted after the run";

  // The key file: 0600, ended by a line feed OpenSSH needs, deleted after the run.
  fs::path key_copy = tmp_ / "key-copy";
  r = run_git(git_, probe_work,
              fetch_dumping("k=\"${GIT_SSH_COMMAND##* }\"; stat -c %a \"$k\" > " + dump.string() + "; cp \"$k\" " +
                            key_copy.string() + "; echo $GIT_SSH_COMMAND >> " + dump.string()),
              kDefaultTimeout, {.private_key = "KEY TEXT", .known_hosts = hosts});
  auto lines = str::split(str::trim(testing_support::read_file(dump)), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "600");
  EXPECT_TRUE(str::starts_with(lines[1], ssh + " -o BatchMode=yes -i ")) << lines[1];
  const fs::path key_file = lines[1].substr(lines[1].rfind(' ') + 1);
  EXPECT_EQ(key_file.parent_path(), git_.temp) << "the key file is made in the runner's temporary folder";
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(testing_support::read_file(key_copy), "KEY TEXT\n");

  // Runs that reach no remote get neither.
  r = run_git(git_, tmp_.path(),
              {"-c", "alias.peek=!echo \"[$SSH_ASKPASS][$TESSARYN_GIT_PWD]$GIT_SSH_COMMAND\"", "peek"}, kDefaultTimeout,
              {.private_key = "KEY", .password = "pw", .known_hosts = hosts});
  EXPECT_EQ(r.out, "[][]" + ssh + " -o BatchMode=yes");
  EXPECT_TRUE(takes_credentials({"-c", "x=y", "push", "origin"}));
  EXPECT_FALSE(takes_credentials({"-c", "fetch", "status"}));
  EXPECT_FALSE(takes_credentials({"clone", "x"}));

  auto start = std::chrono::steady_clock::now();
  r = run_git(git_, tmp_.path(),
              {"-c", "alias.hang=!sleep 30 & echo $! > " + (tmp_ / "child").string() + "; wait", "hang"}, 1s);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err,
            "git -c alias.hang=!sleep 30 & echo $! > " + (tmp_ / "child").string() + "; wait hang timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  int child = std::stoi(testing_support::read_file(tmp_ / "child"));
  for (int i = 0; i < 100 && testing_support::process_alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(testing_support::process_alive(child)) << "the time-out left git's child running";

  // git is looked up on the PATH of the environment it starts from.
  const ProcessLauncher no_git = launcher_testing::launcher_with({{"PATH", (tmp_ / "empty-bin").string()}});
  r = run_git(runner_with(no_git), tmp_.path(), {"status"});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, "git executable was not found");

  fs::path work = clone_with_origin();
  fs::path pwned = tmp_ / "pwned";
  sh("cd " + q(work) + " && git remote set-url origin 'ext::sh -c touch% " + pwned.string() + "'");
  r = run_git(git_, work, {"fetch", "origin"});
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(fs::exists(pwned)) << "the ext:: transport ran a command";
  EXPECT_EQ(checkout_and_pull(git_, work.string(), "main", {.known_hosts = hosts}).first, false);
  EXPECT_FALSE(fs::exists(pwned));

  EXPECT_EQ(ssh_command(true, std::nullopt, hosts), ssh);
  // Without a file of the context's: the one of the account's password entry (whatever HOME says:
  // remote/ssh_settings_test).
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ssh_command(true, std::nullopt, {}), "ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='" +
                                                     std::string(pw->pw_dir) + "/.ssh/known_hosts'");
}

// The safe options: a repository whose configuration names a program for each way git can run one
// (the fsmonitor, hooks, an external diff) and an inherited GIT_DIR that points elsewhere. Plain git
// runs the program (the fixture bites); the layer's status, snapshot, checkout and push run none.
TEST_F(GitLayerTest, RunsNoProgramTheRepositoryNamesAndIgnoresRedirectingVariables) {
  fs::path work = clone_with_origin();
  sh("cd " + q(work) + " && git config user.name Dev && git config user.email dev@example.test");
  fs::path marker = tmp_ / "marker";
  const std::string touch = "#!/bin/sh\ntouch " + marker.string() + "\n";
  write_file(tmp_ / "prog.sh", touch);
  ::chmod((tmp_ / "prog.sh").c_str(), 0755);
  fs::path hooks = tmp_ / "hooks";
  for (const char* h : {"pre-commit", "post-commit", "post-checkout", "pre-push", "reference-transaction"}) {
    write_file(hooks / h, touch);
    ::chmod((hooks / h).c_str(), 0755);
  }
  struct Case {
    std::string setting;  // `git config` arguments
    std::string plain;    // a plain git command that runs the program
  };
  const std::vector<Case> cases = {
      {"core.fsmonitor " + q(tmp_ / "prog.sh"), "git status"},
      {"core.hooksPath " + q(hooks), "echo x >> README && git commit -qam hooked"},
      {"diff.external " + q(tmp_ / "prog.sh"), "echo y >> README && git diff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    sh("cd " + q(work) + " && git config " + c.setting);
    testing_support::run_shell("cd " + q(work) + " && " + c.plain + " >/dev/null 2>&1");
    ASSERT_TRUE(fs::exists(marker)) << "plain git did not run it: the fixture shows nothing";
    fs::remove(marker);

    EXPECT_EQ(get_git_info(git_, work.string())["gitEnabled"], true);
    write_file(work / "change.txt", c.setting);
    EXPECT_TRUE(snapshot_local_commit(git_, work.string(), "snap").ok);
    EXPECT_TRUE(checkout_and_pull(git_, work.string(), "feature/login", {}).first);
    EXPECT_TRUE(checkout_and_pull(git_, work.string(), "main", {}).first);
    EXPECT_TRUE(commit_and_push(git_, work.string(), "pushed", "main", {}).first);
    EXPECT_TRUE(run_git(git_, work, {"diff", "--no-ext-diff", "--no-textconv", "HEAD~1"}).ok());
    EXPECT_FALSE(fs::exists(marker)) << "the layer ran the repository's program";
    sh("cd " + q(work) + " && git checkout -q main && git config --unset " + c.setting.substr(0, c.setting.find(' ')));
  }
  EXPECT_EQ(safe_options(), (std::vector<std::string>{"--no-pager", "-c", "protocol.ext.allow=never", "-c",
                                                      "core.fsmonitor=", "-c", "core.hooksPath=/dev/null"}));

  // A GIT_DIR (or another repository's index) inherited by the backend points git nowhere.
  fs::path seed = tmp_ / "seed";
  const ProcessLauncher redirected = launcher_testing::launcher_with(
      {{"GIT_DIR", (seed / ".git").string()}, {"GIT_INDEX_FILE", (seed / ".git/index").string()}});
  EXPECT_EQ(get_current_branch(runner_with(redirected), work.string()), "main") << "seed is on feature/login";
}

// A machine without any Git identity (HOME without .gitconfig; the repository allows only a configured
// identity, so git cannot guess one from the host): the product's commits carry its identity, a
// user's commit the user's where git has one.
TEST_F(GitLayerTest, CommitsWithoutAnyGlobalIdentity) {
  fs::path work = clone_with_origin();
  TempDir home;
  const ProcessLauncher no_identity = launcher_testing::launcher_with(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}, {"EMAIL", std::nullopt}});
  const Runner git = runner_with(no_identity);
  sh("cd " + q(work) + " && git config user.useConfigOnly true");
  auto plain =
      testing_support::run_shell("cd " + q(work) + " && env -u EMAIL HOME=" + q(home.path()) +
                                 " XDG_CONFIG_HOME=" + q(home / ".config") + " git commit -q --allow-empty -m x 2>&1");
  ASSERT_NE(plain.status, 0) << "git found an identity: the fixture shows nothing";

  const auto last = [&] { return sh("cd " + q(work) + " && git log -1 --format='%s|%an|%ae|%cn' main"); };
  write_file(work / "app.js", "1");
  auto r = commit_and_push(git, work.string(), "add app", "main", {}, {}, std::nullopt, "ops@example.test");
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(last(), "add app|Tessaryn|ops@example.test|Tessaryn");
  r = commit_version_and_push(git, work.string(), "1.2.3", "", "main", {}, {}, "2026-03-02", "ops@example.test");
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(last(), "Bump application version to 1.2.3|Tessaryn|ops@example.test|Tessaryn");
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format=%s main"), "Bump application version to 1.2.3");
  write_file(work / "app.js", "2");
  Snapshot snap = snapshot_local_commit(git, work.string(), "snap");
  ASSERT_TRUE(snap.ok) << snap.message;
  EXPECT_EQ(last(), "snap|Tessaryn|bot@tessaryn.local|Tessaryn");

  // With an identity of the user's, Commit & push is the user's; the version bump stays the product's.
  sh("cd " + q(work) + " && git config user.name Dev && git config user.email dev@example.test");
  write_file(work / "app.js", "3");
  r = commit_and_push(git, work.string(), "mine", "main", {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(last(), "mine|Dev|dev@example.test|Dev");
  r = commit_version_and_push(git, work.string(), "1.2.4", "", "main", {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(last(), "Bump application version to 1.2.4|Tessaryn|bot@tessaryn.local|Tessaryn");
}

// Status lines as the runner hands them over (its trim takes the first line's leading blank).
TEST(GitStatus, LinesPathsAndTheIgnoreRules) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> paths;
    bool relevant;
  };
  const Case cases[] = {
      {"first line lost its blank", "M .vscode/settings.json", {".vscode/settings.json"}, false},
      {"tool files only",
       " M .cursor/mcp.json\n?? .claude/settings.json",
       {".cursor/mcp.json", ".claude/settings.json"},
       false},
      {"a move names the new path", "R  a.txt -> b.txt", {"b.txt"}, true},
      {"quoted path with a backslash",
       "?? \"Corvane Backups\\Corvane_backup_1/x.json\"",
       {"\"Corvane Backups\\Corvane_backup_1/x.json\""},
       false},
      {"letter case counts", "?? corvane backups/Corvane_backup_1", {"corvane backups/Corvane_backup_1"}, true},
      {"a source file", "M src/app.ts\n\n?? notes.md", {"src/app.ts", "notes.md"}, true},
      {"nothing", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_status_paths(c.text), c.paths) << c.name;
    EXPECT_EQ(has_relevant_status_changes(c.text), c.relevant) << c.name;
  }
  EXPECT_EQ(parse_status("?? new.txt")[0].status, "??");
  EXPECT_FALSE(is_ignored_status_path(""));
  EXPECT_TRUE(is_ignored_status_path("  \".vscode/launch.json\" "));
  EXPECT_FALSE(is_ignored_status_path(".vscode/tasks.json"));
}

TEST_F(GitLayerTest, InfoWorkingTreeAndBranches) {
  fs::path work = clone_with_origin();
  json info = get_git_info(git_, work.string());
  EXPECT_EQ(info["gitEnabled"], true);
  EXPECT_EQ(info["branch"], "main");
  EXPECT_EQ(info["lastCommit"], sh("cd " + q(work) + " && git log -1 --format=%h"));
  EXPECT_EQ(info["commitMessage"], "first");
  EXPECT_EQ(info["commitAuthor"], "Dev");
  EXPECT_EQ(info["repoUrl"], origin_.string());
  EXPECT_EQ(info["workingTreeClean"], true);
  EXPECT_EQ(list_branches(git_, work.string()), (std::vector<std::string>{"main", "feature/login"}))
      << "origin/HEAD is left out and origin/main is listed once";

  // A tracked tool file changed: still clean; a new file: untracked; a changed source: tracked.
  sh("cd " + q(work) + " && mkdir -p .vscode && echo '{}' > .vscode/settings.json && git add .vscode && " + kIdentity +
     " commit -qm tools && echo '{\"x\":1}' > .vscode/settings.json");
  EXPECT_TRUE(is_working_tree_clean(git_, work.string()));
  write_file(work / "new.txt", "n");
  WorkingTree w = working_tree_detail(git_, work.string());
  EXPECT_FALSE(w.clean);
  EXPECT_TRUE(w.untracked_files);
  EXPECT_FALSE(w.tracked_changes);
  fs::remove(work / "new.txt");
  write_file(work / "README", "changed");
  w = working_tree_detail(git_, work.string());
  EXPECT_TRUE(w.tracked_changes);
  EXPECT_FALSE(w.untracked_files);

  // Detached HEAD: the branch is origin's default.
  sh("cd " + q(work) + " && git checkout -q --detach");
  EXPECT_EQ(get_current_branch(git_, work.string()), std::nullopt);
  EXPECT_EQ(get_git_info(git_, work.string())["branch"], "main");

  // Reached through a link from an allowed root: judged by where the link leads.
  TempDir elsewhere;
  sh("cp -a " + q(work) + " " + q(elsewhere / "repo") + " && ln -s " + q(elsewhere / "repo") + " " + q(tmp_ / "link"));
  EXPECT_EQ(get_git_info(git_, (tmp_ / "link").string()), (json{{"gitEnabled", false}}));
  EXPECT_EQ(get_git_info(git_, (elsewhere / "repo").string()), (json{{"gitEnabled", false}}));
  EXPECT_TRUE(is_working_tree_clean(git_, (elsewhere / "repo").string())) << "outside the roots reads as no Git";
  EXPECT_EQ(get_git_info(git_, (tmp_ / "seed").string())["branch"], "feature/login");
  EXPECT_EQ(get_git_info(git_, (tmp_ / "none").string()), (json{{"gitEnabled", false}}));
}

TEST_F(GitLayerTest, CollaborationIgnoreLinesAreAddedOnce) {
  write_file(tmp_ / ".gitignore", "# mine\n*.log\nsecret.txt");
  auto [ok, message] = ensure_collaboration_gitignore(tmp_.path());
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Updated .gitignore for collaboration defaults");
  std::string text = testing_support::read_file(tmp_ / ".gitignore");
  EXPECT_TRUE(str::starts_with(text, "# mine\n*.log\nsecret.txt\n\n# Tessaryn collaboration defaults\nnode_modules/\n"))
      << text;
  EXPECT_EQ(text.find("\n*.log\n", text.find("defaults")), std::string::npos) << "a line the user has is not repeated";
  EXPECT_TRUE(str::ends_with(text, ".windsurf/\n.vscode/\n"));
  EXPECT_EQ(ensure_collaboration_gitignore(tmp_.path()), (Outcome{true, ""}));
  EXPECT_EQ(testing_support::read_file(tmp_ / ".gitignore"), text);
}

TEST_F(GitLayerTest, StaleIndexLockWithAndWithoutLsof) {
  fs::path work = clone_with_origin();
  fs::path lock = work / ".git/index.lock";
  EXPECT_EQ(maybe_remove_stale_index_lock(git_, work), (Outcome{true, ""}));
  if (testing_support::find_program("lsof")) {
    write_file(lock, "");
    testing_support::Process holder({"/bin/sh", "-c", "exec 3<'" + lock.string() + "'; exec sleep 30"}, {}, tmp_.path(),
                                    tmp_ / "holder.log");
    for (int i = 0; i < 100 && testing_support::run_shell("lsof '" + lock.string() + "' >/dev/null").status != 0; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(
        maybe_remove_stale_index_lock(git_, work),
        (Outcome{false,
                 "Another Git process is still using .git/index.lock. Close the process or wait, then try again."}));
    EXPECT_TRUE(fs::exists(lock));
    holder.terminate(1s);
    EXPECT_EQ(maybe_remove_stale_index_lock(git_, work), (Outcome{true, "Removed stale .git/index.lock"}));
    EXPECT_FALSE(fs::exists(lock));
  }
  // No lsof on the PATH lsof is looked up on: a young lock stays, an old one goes.
  const ProcessLauncher no_lsof = launcher_testing::launcher_with({{"PATH", (tmp_ / "empty-bin").string()}});
  const Runner git = runner_with(no_lsof);
  write_file(lock, "");
  EXPECT_EQ(maybe_remove_stale_index_lock(git, work),
            (Outcome{false, "Git lock file is very recent. Wait a few seconds and try again."}));
  EXPECT_TRUE(fs::exists(lock));
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 31s);
  EXPECT_EQ(maybe_remove_stale_index_lock(git, work), (Outcome{true, "Removed stale .git/index.lock"}));
}

TEST_F(GitLayerTest, CheckoutAndPullOfABranchOnlyOriginHas) {
  fs::path work = clone_with_origin();
  std::string origin_head = sh("git --git-dir=" + q(origin_) + " rev-parse feature/login");
  EXPECT_EQ(checkout_and_pull(git_, work.string(), " feature/login ", {}), (Outcome{true, ""}));
  EXPECT_EQ(sh("cd " + q(work) + " && git rev-parse --abbrev-ref HEAD"), "feature/login");
  EXPECT_EQ(sh("cd " + q(work) + " && git rev-parse HEAD"), origin_head);

  // A later push to origin is pulled onto the existing local branch.
  sh("cd " + q(tmp_ / "seed") + " && echo 2 >> login.txt && " + kIdentity +
     " commit -qam more && git push -q origin feature/login");
  sh("cd " + q(work) + " && git checkout -q main");
  EXPECT_EQ(checkout_and_pull(git_, work.string(), "feature/login", {}), (Outcome{true, ""}));
  EXPECT_EQ(sh("cd " + q(work) + " && git rev-parse HEAD"),
            sh("git --git-dir=" + q(origin_) + " rev-parse feature/login"));

  auto [ok, error] = checkout_and_pull(git_, work.string(), "nowhere", {});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(str::starts_with(error, "git checkout failed: ")) << error;
  EXPECT_FALSE(checkout_and_pull(git_, work.string(), "-x", {}).first);
  EXPECT_EQ(checkout_and_pull(git_, (tmp_ / "missing").string(), "main", {}), (Outcome{false, "Not a git repository"}));
  sh("cd " + q(work) + " && git remote set-url origin " + q(tmp_ / "gone.git"));
  std::tie(ok, error) = checkout_and_pull(git_, work.string(), "main", {});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(str::starts_with(error, "git fetch failed: ")) << error;
}

TEST_F(GitLayerTest, SnapshotsStartARepositoryAndCommitOnlyChanges) {
  fs::path folder = tmp_ / "plain/app";
  write_file(folder / "index.html", "<p>hi</p>");
  write_file(folder / ".vscode/settings.json", "{}");
  // A folder without Git: the ignore lines, the repository on main and a first commit of what they let
  // through; nothing is left over for the snapshot itself.
  Snapshot s = snapshot_local_commit(git_, folder.string(), "first snapshot");
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.message, "No changes since last snapshot");
  EXPECT_EQ(sh("cd " + q(folder) + " && git log --format='%s|%an|%ae' main"),
            "Initial commit|Tessaryn|bot@tessaryn.local");
  EXPECT_EQ(sh("cd " + q(folder) + " && git ls-files"), ".gitignore\nindex.html") << "tool folders stay out";

  write_file(folder / "index.html", "<p>changed</p>");
  s = snapshot_local_commit(git_, folder.string(), "Deploy snapshot — 2025-03-01 14:05 UTC");
  EXPECT_EQ(s.message, "Snapshot committed");
  ASSERT_TRUE(s.commit);
  EXPECT_EQ(sh("cd " + q(folder) + " && git log -1 --format='%s|%an|%ae'"),
            "Deploy snapshot — 2025-03-01 14:05 UTC|Tessaryn|bot@tessaryn.local");
  EXPECT_EQ(sh("cd " + q(folder) + " && git rev-parse --short HEAD"), *s.commit);

  s = snapshot_local_commit(git_, folder.string(), "again");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.message, "No changes since last snapshot");
  EXPECT_FALSE(s.commit);

  // A lock left by a killed run is removed before the add.
  write_file(folder / "index.html", "<p>new</p>");
  write_file(folder / ".git/index.lock", "");
  fs::last_write_time(folder / ".git/index.lock", fs::file_time_type::clock::now() - 60s);
  s = snapshot_local_commit(git_, folder.string(), "after a crash");
  EXPECT_TRUE(s.ok) << s.message;
  EXPECT_TRUE(s.commit);

  TempDir outside;
  s = snapshot_local_commit(git_, (outside / "x").string(), "m");
  EXPECT_EQ(s.message, "Unsafe path");
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_EQ(init_local_repo(git_, (outside / "x").string()), (Outcome{false, "Unsafe path"}));
}

// A second clone that commits and pushes to origin: the "other side" of sync tests.
std::string push_from_other(const fs::path& other, const std::string& file, const std::string& text) {
  return sh("cd " + q(other) + " && echo " + text + " > " + file + " && git add -A && " + kIdentity + " commit -qm " +
            file + " && git push -q origin HEAD");
}

TEST_F(GitLayerTest, SyncStatusCountsAheadAndBehindAndReportsAFailedFetch) {
  fs::path work = clone_with_origin();
  fs::path other = tmp_ / "other";
  sh("git clone -q -b main " + q(origin_) + " " + q(other));
  push_from_other(other, "a.txt", "a");
  push_from_other(other, "b.txt", "b");
  sh("cd " + q(work) + " && echo mine > mine.txt && git add -A && " + kIdentity + " commit -qm mine");

  json st = get_sync_status(git_, work.string(), {.fetch = true});
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["upstream"], "origin/main");
  EXPECT_EQ(st["ahead"], 1);
  EXPECT_EQ(st["behind"], 2);
  EXPECT_EQ(st["fetchError"], nullptr);
  EXPECT_EQ(st["remoteHead"], sh("cd " + q(other) + " && git rev-parse --short HEAD"));
  EXPECT_EQ(st["workingTreeClean"], true);
  // Without a fetch the counts are those of the last one.
  EXPECT_EQ(get_sync_status(git_, work.string())["behind"], 2);

  // A fetch that cannot reach origin still gives the rest of the record.
  testing_support::SilentListener silent;
  sh("cd " + q(work) + " && git remote set-url origin http://127.0.0.1:" + std::to_string(silent.port()) + "/x.git");
  st = get_sync_status(git_, work.string(), {.fetch = true, .fetch_timeout = 1s});
  EXPECT_EQ(st["fetchError"], "git fetch failed: git fetch origin timed out after 1s");
  EXPECT_EQ(st["behind"], 2);

  EXPECT_EQ(get_sync_status(git_, (tmp_ / "nothing").string()), (json{{"gitEnabled", false}}));
}

TEST_F(GitLayerTest, PullDiscardsMachineConfigEditsAndStashesOthersOnlyWithForce) {
  fs::path work = clone_with_origin();
  fs::path other = tmp_ / "other";
  sh("git clone -q -b main " + q(origin_) + " " + q(other));
  sh("cd " + q(other) + " && mkdir -p .cursor && echo '{}' > .cursor/mcp.json && git add -f .cursor/mcp.json && " +
     kIdentity + " commit -qm cfg && git push -q origin main");
  sh("cd " + q(work) + " && git pull -q origin main");
  push_from_other(other, "news.txt", "n1");

  // Only a machine configuration file changed: discarded, pulled; an untracked file never blocks.
  write_file(work / ".cursor/mcp.json", "{\"local\": true}");
  write_file(work / "untracked.txt", "u");
  PullOutcome p = pull_branch(git_, work.string(), "", {});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_TRUE(fs::exists(work / "news.txt"));
  EXPECT_EQ(testing_support::read_file(work / ".cursor/mcp.json"), "{}\n");

  push_from_other(other, "more.txt", "n2");
  write_file(work / "README", "changed here\n");
  p = pull_branch(git_, work.string(), "main", {});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message, "Local repo has uncommitted changes. Commit, stash, or discard them before pulling.");
  EXPECT_EQ(p.blocking, std::vector<std::string>{"README"});

  p = pull_branch(git_, work.string(), "main", {}, true);
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_NE(p.message.find("\n\n1 local change(s) were stashed to allow this pull: README. Run 'git stash pop' to "
                           "restore them (may need to resolve conflicts against the new code)."),
            std::string::npos)
      << p.message;
  EXPECT_TRUE(fs::exists(work / "more.txt"));
  EXPECT_NE(sh("cd " + q(work) + " && git stash list").find("Tessaryn: auto-stash before pull ("), std::string::npos);
}

TEST_F(GitLayerTest, CommitAndPushRefusesWhileBehindAndPushesEarlierCommits) {
  fs::path work = clone_with_origin();
  fs::path other = tmp_ / "other";
  sh("git clone -q -b main " + q(origin_) + " " + q(other));
  sh("cd " + q(work) + " && git config user.name Dev && git config user.email dev@example.test");

  write_file(work / "app.js", "1");
  auto r = commit_and_push(git_, work.string(), "  add app  ", "", {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format=%s main"), "add app");
  EXPECT_NE(testing_support::read_file(work / ".gitignore").find("# Tessaryn collaboration defaults"),
            std::string::npos);
  // The .gitignore lines went into the user's commit: the answer says so (the next one has nothing to say).
  EXPECT_TRUE(r.second.ends_with(" (.gitignore: Tessaryn's collaboration defaults were added, in this commit.)"))
      << r.second;
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format=%an main"), "Dev") << "local: the machine's identity";
  write_file(work / "app.js", "1b");
  r = commit_and_push(git_, work.string(), "for ann", "", {}, {}, Pusher{"ann@a.example", "bot@example.test"});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(r.second.find(".gitignore"), std::string::npos) << r.second;
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format='%an <%ae>|%cn|%B' main"),
            "Tessaryn <bot@example.test>|Tessaryn|for ann\n\nPushed-by: ann@a.example");
  EXPECT_EQ(commit_and_push(git_, work.string(), " ", "", {}), (Outcome{false, "Commit message required"}));

  // A commit made earlier is pushed even when nothing else changed.
  sh("cd " + q(work) + " && echo 2 > app.js && git commit -qam earlier");
  r = commit_and_push(git_, work.string(), "nothing new", "main", {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format=%s main"), "earlier");

  sh("cd " + q(other) + " && git pull -q origin main");
  push_from_other(other, "x.txt", "x");
  write_file(work / "app.js", "3");
  EXPECT_EQ(
      commit_and_push(git_, work.string(), "m", "main", {}),
      (Outcome{false, "Repository has 1 newer commit on origin/main. Pull latest before committing or pushing."}));
  push_from_other(other, "y.txt", "y");
  EXPECT_EQ(commit_and_push(git_, work.string(), "m", "main", {}).second,
            "Repository has 2 newer commits on origin/main. Pull latest before committing or pushing.");
  EXPECT_EQ(sh("cd " + q(work) + " && git log -1 --format=%s"), "earlier") << "nothing committed while behind";
}

TEST_F(GitLayerTest, VersionPushWritesVersionAndChangelogThroughTheUserFileWriter) {
  fs::path work = clone_with_origin();
  sh("cd " + q(work) + " && git config user.name Dev && git config user.email dev@example.test");
  write_file(work / "CHANGELOG.md", "## v1.0.0 — 2026-01-01\nold");
  ::chmod((work / "CHANGELOG.md").c_str(), 0640);
  auto r = commit_version_and_push(git_, work.string(), " v2.0.1 ", "  First fix.  ", "", {}, {}, "2026-03-02");
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(testing_support::read_file(work / "VERSION"), "2.0.1\n");
  EXPECT_EQ(testing_support::read_file(work / "CHANGELOG.md"),
            "## v2.0.1 — 2026-03-02\nFirst fix.\n\n---\n\n## v1.0.0 — 2026-01-01\nold\n");
  struct stat st {};
  ::stat((work / "CHANGELOG.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file's mode is kept";
  EXPECT_EQ(sh("cd " + q(origin_) + " && git log -1 --format=%s main"), "Bump application version to 2.0.1");

  for (const char* bad : {"  ", "v"})
    EXPECT_EQ(commit_version_and_push(git_, work.string(), bad, "", "", {}), (Outcome{false, "Version is required"}));
  for (std::string bad : {std::string("1.0\n2.0"), std::string(65, '1')})
    EXPECT_EQ(commit_version_and_push(git_, work.string(), bad, "", "", {}).second,
              "version must be one line of at most 64 characters");

  fs::path other = tmp_ / "other";
  sh("git clone -q -b main " + q(origin_) + " " + q(other));
  push_from_other(other, "a.txt", "a");
  push_from_other(other, "b.txt", "b");
  try {
    commit_version_and_push(git_, work.string(), "2.0.2", "", "", {});
    ADD_FAILURE() << "a push behind its upstream went through";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.code(), errors::Code::Conflict);
    EXPECT_STREQ(e.what(), "Repository has 2 newer commits on origin/main. Pull latest before version push.");
  }
  EXPECT_EQ(testing_support::read_file(work / "VERSION"), "2.0.1\n");
}

TEST_F(GitLayerTest, CloneIntoAnEmptyFolderAndSetUpAnotherRemote) {
  clone_with_origin();
  sh("git -C " + q(origin_) + " branch -D feature/login");  // origin's only branch is main
  fs::path target = tmp_ / "clone";
  write_file(target / ".DS_Store", "x");
  write_file(target / ".vscode/settings.json", "{}");
  auto r = clone_repository(git_, target.string(), origin_.string(), {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(r.second, "Successfully cloned project");
  EXPECT_EQ(get_current_branch(git_, target.string()), "main");
  EXPECT_EQ(clone_repository(git_, target.string(), origin_.string(), {}).second,
            "Target directory must be empty to clone. Found: README");

  fs::path crowded = tmp_ / "crowded";
  for (int i = 1; i <= 7; ++i) write_file(crowded / ("f" + std::to_string(i)), "x");
  std::string m = clone_repository(git_, crowded.string(), origin_.string(), {}).second;
  EXPECT_TRUE(str::starts_with(m, "Target directory must be empty to clone. Found: ")) << m;
  EXPECT_TRUE(str::ends_with(m, "...")) << m;
  EXPECT_EQ(std::count(m.begin(), m.end(), ','), 4) << m;

  // A registered project's folder holds the agent files the product wrote: still empty for a clone;
  // the files step aside for the checkout and come back, but for the repository's own CLAUDE.md,
  // which wins (the one it replaced is kept inside .git); all of them come back when the checkout fails.
  sh("cd " + q(tmp_ / "seed") + " && git checkout -q main && echo 'repo notes' > CLAUDE.md && git add CLAUDE.md && " +
     kIdentity + " commit -qm notes && git push -q origin main");
  const std::vector<std::string> agent_files = {"CLAUDE.md", "AGENTS.md", ".mcp.json", "APP_FEATURES.md",
                                                ".cursor/rules/tessaryn-deploy.mdc"};
  fs::path registered = tmp_ / "registered";
  for (const auto& f : agent_files) write_file(registered / f, "product's " + f);
  r = clone_repository(git_, registered.string(), origin_.string(), {});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(testing_support::read_file(registered / "CLAUDE.md"), "repo notes\n");
  EXPECT_EQ(testing_support::read_file(registered / ".git/tessaryn-agent-files/CLAUDE.md"), "product's CLAUDE.md");
  for (const auto& f : agent_files) {
    if (f == "CLAUDE.md") continue;
    EXPECT_EQ(testing_support::read_file(registered / f), "product's " + f) << f;
  }
  EXPECT_FALSE(fs::exists(registered / ".git/tessaryn-agent-files/.cursor")) << "emptied folders go";
  EXPECT_EQ(sh("cd " + q(registered) + " && git status --porcelain --untracked-files=no"), "");

  fs::path empty_origin = tmp_ / "empty.git";
  sh("git init -q --bare " + q(empty_origin));
  fs::path kept = tmp_ / "kept";
  for (const auto& f : agent_files) write_file(kept / f, "product's " + f);
  r = clone_repository(git_, kept.string(), empty_origin.string(), {});
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(str::starts_with(r.second, "git checkout failed: ")) << r.second;
  for (const auto& f : agent_files) EXPECT_EQ(testing_support::read_file(kept / f), "product's " + f) << f;

  // A new bare repository as origin, then the first push.
  fs::path bare = tmp_ / "second.git";
  sh("git init -q --bare " + q(bare));
  EXPECT_EQ(set_remote_origin(git_, target.string(), bare.string()), (Outcome{true, "Remote origin configured"}));
  EXPECT_EQ(push_initial_branch(git_, target.string(), {}), (Outcome{true, "Pushed to remote successfully"}));
  EXPECT_EQ(sh("cd " + q(bare) + " && git log -1 --format=%s main"), "first");
}

// git's own SSH transport to the target host's sshd: a saved password through the askpass script and a
// key through the key file; a wrong password is a fetch error that never shows the password, and no
// key file or script is left behind.
TEST_F(GitLayerTest, SyncStatusOverSshWithPasswordAndKey) {
  std::string why = testing_support::TargetHost::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  // ssh trusts and records the host key in the backend's configured known_hosts file (the runs'
  // credentials name it), never in the user's own (each target host has a key of its own).
  fs::path known_hosts = tmp_ / "known_hosts";
  testing_support::TargetHost target;
  const auto& user = target.login_user();
  ASSERT_EQ(target.exec("set -e; mkdir -p /srv/git && git init -q --bare -b main /srv/git/x.git && "
                        "chown -R " +
                        user.name + " /srv/git"),
            0);
  std::string url = "ssh://" + user.name + "@127.0.0.1:" + std::to_string(target.port()) + "/srv/git/x.git";
  testing_support::NetworkScope scope(target);
  fs::path work = tmp_ / "ssh-work";
  sh("git init -q -b main " + q(work) + " && cd " + q(work) + " && echo a > a && git add a && " + kIdentity +
     " commit -qm a && git remote add origin " + q(fs::path(url)));
  // Key files and askpass scripts go to the runner's temporary folder, the test's own, so other tests'
  // files are not counted.
  fs::create_directories(git_.temp);
  auto leftovers = [this] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(git_.temp))
      n += str::starts_with(e.path().filename().string(), "tessaryn-git-");
    return n;
  };
  int before = leftovers();
  GitResult pushed = run_git(git_, work, {"push", "-u", "origin", "main"}, 30s,
                             {.password = user.password, .known_hosts = known_hosts});
  ASSERT_TRUE(pushed.ok()) << pushed.text();
  sh("cd " + q(work) + " && echo b > b && git add b && " + kIdentity + " commit -qm b");

  json st = get_sync_status(
      git_, work.string(),
      {.credentials = {.password = "wrong-" + user.password, .known_hosts = known_hosts}, .fetch = true});
  ASSERT_TRUE(st["fetchError"].is_string()) << st.dump();
  EXPECT_EQ(st["fetchError"].get<std::string>().find(user.password), std::string::npos);
  EXPECT_EQ(st["ahead"], 1);

  GitResult other = run_git(git_, tmp_.path(), {"clone", "-q", url, (tmp_ / "ssh-other").string()}, 30s,
                            {.known_hosts = known_hosts});
  EXPECT_FALSE(other.ok()) << "a clone gets no credentials: BatchMode refuses at once";
  std::string key = target.private_key(testing_support::TargetKey::kEd25519);
  while (!key.empty() && key.back() == '\n') key.pop_back();  // the runner adds the final line feed
  st = get_sync_status(git_, work.string(),
                       {.credentials = {.private_key = key, .known_hosts = known_hosts}, .fetch = true});
  EXPECT_EQ(st["fetchError"], nullptr) << st.dump();
  EXPECT_EQ(st["ahead"], 1);
  EXPECT_EQ(st["behind"], 0);
  EXPECT_EQ(leftovers(), before) << "key files and askpass scripts are deleted after each run";
  EXPECT_EQ(std::system(("ssh-keygen -F '[127.0.0.1]:2222' -f '" + known_hosts.string() + "' >/dev/null").c_str()), 0)
      << "the first connection recorded the host in the configured file";
}

TEST(GitBranchCheck, RefsThatAreOptionsOrInvalidAreRefused) {
  const Environment env;
  const Runner git{{env, fs::temp_directory_path()}, ProcessLauncher::system(), fs::temp_directory_path()};
  for (const char* good : {"main", "feature/login", "release-1.2"}) EXPECT_TRUE(is_valid_branch(git, good)) << good;
  for (const char* bad : {"", "--output=/tmp/x", "-x", "a..b", "a b", "x~1", "HEAD^", "a:b", "refs/heads/"})
    EXPECT_FALSE(is_valid_branch(git, bad)) << bad;
}

}  // namespace
}  // namespace zom::git
