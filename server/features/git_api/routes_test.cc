// The /api/git routes against the built backend and real git: answers of the folder checks, refs that
// would be options, pull and version push failures as answered, and the self-host administrator rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/json_caller.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::git_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::TempDir;

// A failing line is recorded with its command and output but does not stop the test. The returned
// text keeps its final newline, which is why the exact comparisons below end in "\n".
std::string sh(const std::string& line) {
  auto r = testing_support::run_shell("set -e; " + line + " 2>&1");
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  return r.out;
}
// Single quotes keep a path with spaces one shell word. A path that itself holds a single quote
// would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
// The identity is passed per command, so "other" commits without anything being written to a Git
// configuration.
const char* kIdentity = "git -c user.name=Dev -c user.email=dev@example.test";

// The temporary directory becomes the only allowed root. TESSARYN_MODE is set for self-host alone;
// otherwise the backend runs with its default mode.
BackendOptions options(const TempDir& roots, bool self_host) {
  BackendOptions o;
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
  if (self_host) o.env["TESSARYN_MODE"] = "self-host";
  return o;
}

// origin.git with main, a clone "work" and a second clone "other" that pushes.
void make_repos(const TempDir& t) {
  // The order matters: "other" has to commit and push before "work" is cloned, because the clone
  // asks for main and an empty origin has no such branch. "work" gets its identity in its own
  // configuration since the backend, not this helper, commits there.
  sh("git init -q --bare -b main " + q(t / "origin.git") + " && git init -q -b main " + q(t / "other") + " && cd " +
     q(t / "other") + " && echo hi > README && git add README && " + kIdentity + " commit -qm first && " +
     "git remote add origin " + q(t / "origin.git") + " && git push -q origin main && git clone -q -b main " +
     q(t / "origin.git") + " " + q(t / "work") + " && cd " + q(t / "work") +
     " && git config user.name Dev && git config user.email dev@example.test");
}
// Each call puts origin one commit ahead of "work", with the file name as commit subject. Use a
// new name every time: writing the same content to the same file leaves nothing to commit, and the
// command fails.
void push_other(const TempDir& t, const std::string& file) {
  sh("cd " + q(t / "other") + " && echo x > " + file + " && git add -A && " + kIdentity + " commit -qm " + file +
     " && git push -q origin main");
}

// The steps share one working copy and build on each other: one commit behind, forced pull, two
// behind, plain pull, version push. Moving a step changes the counts that later ones expect.
TEST(GitRoutes, LocalModeFolderChecksRefsPullAndVersionPush) {
  TempDir roots;
  make_repos(roots);
  Backend b(options(roots, false));
  JsonCaller c{&b, ""};
  std::string work = (roots / "work").string();

  // In local mode a folder outside the configured roots is still answered, as a plain folder
  // without Git, and not refused with 403 as in self-host mode.
  TempDir outside;
  auto info = c.get("/api/git/info?folder=" + outside.path().string());
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, (json{{"status", "ok"}, {"gitEnabled", false}}));
  // A blank folder and a missing one take different paths: two encoded spaces reach the check that
  // names the folder, while leaving the parameter out is answered 422.
  EXPECT_EQ(c.get("/api/git/info?folder=%20%20").error(), "folder is required");
  EXPECT_EQ(c.get("/api/git/info").status, 422);
  info = c.get("/api/git/info?folder=" + work);
  EXPECT_EQ(info.body["branch"], "main");

  fs::path written = roots / "x";
  // One body serves all three routes. Taken as an option, "--output=<path>" could make git write
  // that file, so the check after the loop looks for it on disk as well as at the answers.
  for (const char* route : {"/api/git/status", "/api/git/pull", "/api/git/commit-push"}) {
    auto a = c.post(route, {{"folder", work}, {"message", "m"}, {"branch", "--output=" + written.string()}});
    EXPECT_EQ(a.status, 400) << route << a.raw;
    EXPECT_EQ(a.error(), "branch is not a valid branch name") << route;
  }
  EXPECT_FALSE(fs::exists(written));

  push_other(roots, "one.txt");
  // Nothing has fetched in "work" since the clone, so its own origin/main still names the first
  // commit. A count of 1 therefore shows that the route asks the remote.
  auto st = c.post("/api/git/status", {{"folder", work}});
  EXPECT_EQ(st.body["behind"], 1) << st.raw;
  // The incoming commit only adds one.txt, yet the uncommitted edit to README is enough to stop an
  // unforced pull, and the answer names the file.
  testing_support::write_file(roots / "work/README", "edited\n");
  auto blocked = c.post("/api/git/pull", {{"folder", work}});
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body["blocking_files"], json::array({"README"}));
  // Force stashes the edit and then pulls. The steps below need "work" level with origin, hence
  // the assertion that ends the test on failure.
  auto forced = c.post("/api/git/pull", {{"folder", work}, {"force", true}});
  ASSERT_EQ(forced.status, 200) << forced.raw;
  EXPECT_NE(forced.body["message"].get<std::string>().find("were stashed to allow this pull: README"),
            std::string::npos);
  EXPECT_EQ(forced.body["behind"], 0);

  // Two pushes after the forced pull make the count in the refusal exactly 2.
  push_other(roots, "two.txt");
  push_other(roots, "three.txt");
  auto behind = c.post("/api/git/version-push", {{"folder", work}, {"version", "v2.0.1"}});
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(behind.error(), "Repository has 2 newer commits on origin/main. Pull latest before version push.");
  // A version of only blanks counts as missing, whereas a line break inside it gets the one-line
  // rule's message.
  EXPECT_EQ(c.post("/api/git/version-push", {{"folder", work}, {"version", " "}}).error(),
            "folder and version are required");
  EXPECT_EQ(c.post("/api/git/version-push", {{"folder", work}, {"version", "1\n2"}}).error(),
            "version must be one line of at most 64 characters");
  // No force is needed here: the README edit went into the stash, and the refused version pushes
  // left nothing that blocks a pull.
  ASSERT_EQ(c.post("/api/git/pull", {{"folder", work}}).status, 200);
  auto pushed = c.post("/api/git/version-push", {{"folder", work}, {"version", "v2.0.1"}, {"note", "Fixes."}});
  ASSERT_EQ(pushed.status, 200) << pushed.raw;
  // The leading "v" is dropped: "v2.0.1" becomes "2.0.1" in both the file and the commit subject.
  // Reading the subject from origin.git shows that the commit was pushed, not just made locally.
  EXPECT_EQ(testing_support::read_file(roots / "work/VERSION"), "2.0.1\n");
  EXPECT_EQ(sh("git -C " + q(roots / "origin.git") + " log -1 --format=%s main"),
            "Bump application version to 2.0.1\n");
}

// A machine without any Git identity: the backend's HOME holds no .gitconfig, and the working copy
// takes only a configured identity (git guesses none from the host). Commit & push and the version
// push of a Git-source deploy still commit, as Tessaryn.
TEST(GitRoutes, CommitAndVersionPushWithoutAnyGitIdentity) {
  TempDir roots;
  make_repos(roots);
  const fs::path work = roots / "work";
  // make_repos gave this working copy an identity, so it has to be taken away again before the
  // backend commits.
  sh("cd " + q(work) +
     " && git config --unset user.name && git config --unset user.email && "
     "git config user.useConfigOnly true");
  Backend b(options(roots, false));
  JsonCaller c{&b, ""};
  testing_support::write_file(work / "app.js", "1");
  auto pushed = c.post("/api/git/commit-push", {{"folder", work.string()}, {"message", "add app"}});
  ASSERT_EQ(pushed.status, 200) << pushed.raw;
  // The commit pushed just before leaves "work" level with origin, so the version push is not
  // refused as behind.
  auto version = c.post("/api/git/version-push", {{"folder", work.string()}, {"version", "1.4.0"}});
  ASSERT_EQ(version.status, 200) << version.raw;
  // The log lists the newest commit first, so the version bump stands before "add app".
  EXPECT_EQ(sh("git -C " + q(roots / "origin.git") + " log -2 --format='%s|%an|%ae' main"),
            "Bump application version to 1.4.0|Tessaryn|bot@tessaryn.local\nadd app|Tessaryn|bot@tessaryn.local\n");
}

// Clone Project from Server into the folder of a registered project: the agent files the registry
// wrote there do not block it, and they are written again into the clone.
TEST(GitRoutes, CloneFromTheServerIntoARegisteredProjectsFolder) {
  std::string why = testing_support::TargetHost::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  testing_support::TargetHost target;
  // Scopes end in reverse order, so the backend stops before the network scope is left, and the
  // target goes last.
  testing_support::NetworkScope scope(target);  // the backend started below lives in the target's network
  const auto& user = target.login_user();
  std::string out;
  // The seed has its own CLAUDE.md but no AGENTS.md, so the checks below can tell a kept
  // repository file from a written one. The bare repository is handed to the user the clone signs
  // in as, since git can refuse a repository owned by someone else.
  ASSERT_EQ(target.exec("set -e; rm -rf /tmp/seed /srv/git/app.git; git init -q -b main /tmp/seed; cd /tmp/seed; "
                        "echo hi > README; echo 'repo notes' > CLAUDE.md; git add .; "
                        "git -c user.name=Dev -c user.email=dev@example.test commit -qm first; mkdir -p /srv/git; "
                        "git clone -q --bare /tmp/seed /srv/git/app.git; chown -R " +
                            user.name + " /srv/git; rm -rf /tmp/seed",
                        &out),
            0)
      << out;
  TempDir roots;
  // The host key is on disk, and its path in the options, before the backend is built from them.
  testing_support::write_file(roots / "known_hosts", target.known_hosts_line());
  BackendOptions o = options(roots, false);
  o.env["ZOM_SSH_KNOWN_HOSTS"] = (roots / "known_hosts").string();
  Backend b(o);
  JsonCaller c{&b, ""};
  const fs::path folder = roots / "app";
  fs::create_directories(folder);
  auto registered =
      c.post("/api/mcp/projects",
             {{"projects", json::array({json{{"id", "p1"}, {"name", "App"}, {"projectFolder", folder.string()}}})}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  // The agent files may appear after the registration has been answered. Waiting for them ensures
  // that the clone really meets a folder with files in it.
  bool written = testing_support::wait_until(
      [&] { return fs::exists(folder / "AGENTS.md") && fs::exists(folder / "APP_FEATURES.md"); });
  ASSERT_TRUE(written) << "the registry wrote no agent files";

  auto cloned = c.post("/api/git/clone-git", {{"local_project_folder", folder.string()},
                                              {"remote_folder", "/srv/git/app.git"},
                                              {"host", target.host()},
                                              {"port", target.port()},
                                              {"username", user.name},
                                              {"password", user.password}});
  ASSERT_EQ(cloned.status, 200) << cloned.raw;
  EXPECT_EQ(testing_support::read_file(folder / "README"), "hi\n");
  // This is a starts-with test: text may follow the repository's notes, but they must still open
  // the file.
  EXPECT_EQ(testing_support::read_file(folder / "CLAUDE.md").rfind("repo notes\n", 0), 0u)
      << "the repository's own file, kept";
  for (const char* f : {"AGENTS.md", "APP_FEATURES.md", ".mcp.json"})
    EXPECT_TRUE(fs::exists(folder / f)) << f << " was not written again";
  // The newest commit is still the seed's, so the agent files were not committed on top of it.
  EXPECT_EQ(sh("git -C " + q(folder) + " log -1 --format=%s"), "first\n");
}

TEST(GitRoutes, SelfHostNeedsAnAdministratorAndAFolderInTheAllowedRoots) {
  TempDir roots;
  make_repos(roots);
  Backend b(options(roots, true));
  JsonCaller anonymous{&b, ""};
  std::string work = (roots / "work").string();
  EXPECT_EQ(anonymous.get("/api/git/info?folder=" + work).error(), "Sign in required.");
  // The order of these two lines decides the roles: the first account is answered as an
  // administrator, the second is refused as a member.
  auto admin = testing_support::new_account(b, "root@example.com").first;
  auto member = testing_support::new_account(b, "tech@example.com").first;
  auto refused = member.get("/api/git/info?folder=" + work);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Administrator access required");
  EXPECT_EQ(admin.get("/api/git/info?folder=" + work).body["gitEnabled"], true);
  auto outside = admin.get("/api/git/info?folder=/etc");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.error(), "Project folder is outside the allowed project roots");
  // Creating a repository is held to the same roots as reading one: the backend's own data folder
  // is refused even to the administrator.
  EXPECT_EQ(admin.post("/api/git/init-local", {{"folder", (b.dir() / "data").string()}}).status, 403);
}

// The allowed roots are per organisation: an administrator reaches its organisation's project folders and
// folders of no organisation's project under the instance roots, never another organisation's project
// folder (nor one inside or around it), which answers as a folder outside the roots.
TEST(GitRoutes, SelfHostAnAdministratorNeverReachesAnotherOrganisationsProjectFolder) {
  TempDir roots;
  make_repos(roots);
  Backend b(options(roots, true));
  JsonCaller ann = testing_support::new_account(b, "ann@a.example").first;
  // Bob has to be an administrator; a plain member would be refused for the role, and the folder
  // rule would go untested.
  JsonCaller bob = testing_support::new_administrator(b, "bob@b.example");
  const fs::path work = roots / "work";
  auto registered =
      ann.post("/api/mcp/projects", {{"projects", json::array({{{"id", "pa"}, {"projectFolder", work.string()}}})}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  // The uncommitted file gives commit-push something to commit, so a request that got through
  // would move the heads recorded next.
  testing_support::write_file(work / "mine.txt", "ann's change\n");
  const std::string head = sh("git -C " + q(work) + " rev-parse HEAD");
  const std::string origin_head = sh("git -C " + q(roots / "origin.git") + " rev-parse main");

  // The refusal for /etc is the yardstick. Comparing later messages with it shows that the answer
  // does not reveal whose folder it is.
  auto refused = bob.get("/api/git/info?folder=/etc");
  ASSERT_EQ(refused.status, 403);
  ASSERT_EQ(refused.error(), "Project folder is outside the allowed project roots");
  // The three folders are the project itself, a path inside it that does not exist, and the root
  // around it.
  for (const fs::path& folder : {work, work / "sub", roots.path()}) {
    auto info = bob.get("/api/git/info?folder=" + folder.string());
    EXPECT_EQ(info.status, 403) << folder;
    EXPECT_EQ(info.error(), refused.error()) << folder;
    auto pushed = bob.post("/api/git/commit-push", {{"folder", folder.string()}, {"message", "bob was here"}});
    EXPECT_EQ(pushed.status, 403) << folder;
    EXPECT_EQ(pushed.error(), refused.error()) << folder;
  }
  // The folder does not exist beforehand, so the check further down also shows that a refused
  // request creates nothing.
  auto init = bob.post("/api/git/init-local", {{"folder", (work / "nested").string()}});
  EXPECT_EQ(init.status, 403);
  EXPECT_EQ(init.error(), refused.error());
  EXPECT_EQ(sh("git -C " + q(work) + " rev-parse HEAD"), head);
  EXPECT_EQ(sh("git -C " + q(roots / "origin.git") + " rev-parse main"), origin_head);
  EXPECT_FALSE(fs::exists(work / "nested"));

  // A folder of no organisation's project under the roots is an administrator's to use; A's is A's.
  EXPECT_EQ(bob.get("/api/git/info?folder=" + (roots / "other").string()).body["gitEnabled"], true);
  EXPECT_EQ(ann.get("/api/git/info?folder=" + work.string()).body["gitEnabled"], true);
}

}  // namespace
}  // namespace zom::git_api
