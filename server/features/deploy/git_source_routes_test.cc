// The Git source routes against the SSH target host: provisioning, pulling and snapshot commits into a
// working copy there, and the snapshot bridge between two real backends (a publisher and the instance
// that commits what it fetched).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;
using testing_support::write_file;

// The paths bootstrap() must lead to. The name is sent as " My Repo.git ": the outer blanks and
// the .git ending go, the inner blank becomes a dash, and My-Repo names the working copy, while
// the bare repository gets .git back.
constexpr const char* kWork = "/srv/gs/projects/My-Repo";
constexpr const char* kBare = "/srv/gs/git/My-Repo.git";

// Each test builds its own target host, backend and account, so that host keys, saved servers and
// logins of one test do not carry over into the next.
class GitSourceTest : public ::testing::Test {
 protected:
  // A skip returns from here with the pointers still null, and GoogleTest runs TearDown even then.
  // Resetting a null unique_ptr does nothing, so TearDown needs no check.
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    // The login user owns the parent of the Git folders, so bootstrap() can create them without
    // sudo, which this user is not allowed to run.
    sh("mkdir -p /srv/gs && chown tlogin: /srv/gs");
    BackendOptions o;
    // Host keys go into the test's own folder, so a key remembered elsewhere for the same address
    // and port cannot clash with this target's key.
    o.env["ZOM_SSH_KNOWN_HOSTS"] = (dir_ / "known_hosts").string();
    server_ = std::make_unique<Backend>(o);
    api_ = testing_support::new_account(*server_, "me@example.com").first;
  }
  // The reverse of SetUp: the caller goes before the backend it talks to, and the backend before
  // the network scope and the host it connects to.
  void TearDown() override {
    api_ = {};
    server_.reset();
    net_.reset();
    target_.reset();
  }

  json creds() const {
    return {{"host", target_->host()},
            {"port", target_->port()},
            {"username", target_->login_user().name},
            {"password", target_->login_user().password}};
  }
  // The extra fields are written over the credentials, so a caller can also replace one of them,
  // such as the username, by passing the same key.
  json with_creds(json more) const {
    json body = creds();
    for (auto& [k, v] : more.items()) body[k] = v;
    return body;
  }
  // A root script on the target; it must succeed.
  std::string sh(const std::string& script) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed script is
    // recorded and the test goes on with whatever output was collected.
    std::string out;
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }
  // git as the login user on the target.
  std::string git(const std::string& repo, const std::string& args) {
    // Git refuses to work in a repository that belongs to somebody else, so root's shell switches
    // to the owner first. The arguments reach the shell unquoted; a caller must quote special
    // characters itself.
    return sh("runuser -u tlogin -- git -C '" + repo + "' " + args);
  }
  JsonAnswer bootstrap() {
    return api_.post(
        "/api/deploy/source/bootstrap-git",
        with_creds({{"repo_name", " My Repo.git "}, {"git_root", "/srv/gs/git"}, {"deploy_root", "/srv/gs/projects"}}));
  }

  TempDir dir_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<Backend> server_;
  JsonCaller api_;
};

TEST_F(GitSourceTest, ProvisionCommitAndSyncAWorkingCopy) {
  // The second round runs against folders that already exist and must give the same answer, which
  // shows that provisioning can be repeated.
  for (int i = 0; i < 2; ++i) {
    JsonAnswer r = bootstrap();
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["message"], "Git source-of-truth initialized on server");
    EXPECT_EQ(r.body["repo_name"], "My-Repo");
    EXPECT_EQ(r.body["project_slug"], "My-Repo");
    EXPECT_EQ(r.body["bare_repo_path"], kBare);
    EXPECT_EQ(r.body["server_project_folder"], kWork);
    // The clone address names the git user, not the user who logged in to provision.
    EXPECT_EQ(r.body["clone_url_ssh"], std::string("git@127.0.0.1:") + kBare);
    EXPECT_NE(r.body["stdout"].get<std::string>().find("TESSARYN_BOOTSTRAP_OK"), std::string::npos);
  }
  // The working copy reaches the bare repository by its path, since both are on one server; a push
  // from it needs no SSH key. The added newline is git's own output.
  EXPECT_EQ(git(kWork, "remote get-url origin"), std::string(kBare) + "\n");
  // A name of dots leaves nothing usable once it is cleaned up, so it is refused in the same words
  // as a missing one.
  EXPECT_EQ(api_.post("/api/deploy/source/bootstrap-git", with_creds({{"repo_name", "..."}})).error(),
            "repo_name is required");

  // A local folder committed into the working copy and pushed.
  fs::path local = dir_ / "site";
  write_file(local / "index.html", "<p>one</p>\n");
  // This file is there to be left out: the listing of main below must show index.html alone.
  write_file(local / ".env", "SECRET=1\n");
  json commit = with_creds(
      {{"local_project_folder", local.string()}, {"server_project_folder", kWork}, {"commit_message", "first sync"}});
  JsonAnswer c = api_.post("/api/deploy/source/snapshot-commit-sync", commit);
  ASSERT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(c.body["message"], "Snapshot uploaded, committed, pushed, and synced");
  // Read from the bare repository and not the working copy, so this also proves that the commit
  // was pushed.
  EXPECT_EQ(git(kBare, "ls-tree -r --name-only main"), "index.html\n");
  EXPECT_EQ(git(kBare, "rev-parse --short main"), c.body["commit"].get<std::string>() + "\n");
  // The format prints the subject and then the author: the message comes from the request, the
  // author name from the server.
  EXPECT_EQ(git(kBare, "log -1 --format=%s%n%an main"), "first sync\nTessaryn Bot\n");
  // Nothing changed: no commit, the current HEAD.
  JsonAnswer again = api_.post("/api/deploy/source/snapshot-commit-sync", commit);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["commit"], c.body["commit"]);
  // A count of 1 proves that the second call added no empty commit; comparing the hashes alone
  // would not rule out a commit that was made but not reported.
  EXPECT_EQ(git(kBare, "rev-list --count main"), "1\n");
  EXPECT_EQ(sh("find /tmp \\( -name snapshot.tgz -o -name 'tessaryn-job.*' \\) -print"), "")
      << "the job folder is gone";

  // A working copy without origin (and no bare repository of its name): a local commit only.
  sh("mkdir -p /srv/gs/solo && chown tlogin: /srv/gs/solo");
  // Only the folder changes in the request, so the same files and message are used. The folder is
  // empty and not yet a repository, which the route has to turn it into.
  commit["server_project_folder"] = "/srv/gs/solo";
  JsonAnswer solo = api_.post("/api/deploy/source/snapshot-commit-sync", commit);
  ASSERT_EQ(solo.status, 200) << solo.raw;
  EXPECT_EQ(git("/srv/gs/solo", "log --format=%s"), "first sync\n");
  EXPECT_EQ(git("/srv/gs/solo", "remote"), "");

  // Refusals: a branch that reads as an option, a shared parent folder, a missing local folder.
  commit["branch"] = "--output=/tmp/x";
  // Git would take a name that starts with dashes as an option, here one that writes to a file, so
  // the name has to be refused.
  EXPECT_EQ(api_.post("/api/deploy/source/snapshot-commit-sync", commit).status, 400);
  // /opt/projects is the default parent of the working copies, as the next test shows. A sync
  // there would treat all projects in it as one repository.
  JsonAnswer shared = api_.post("/api/deploy/source/sync-git", with_creds({{"project_folder", "/opt/projects"}}));
  EXPECT_EQ(shared.status, 500) << shared.raw;
  EXPECT_NE(shared.body.value("error", "").find("shared parent directory"), std::string::npos) << shared.raw;
  // The branch is put back to a valid one, so that the missing folder is the one thing wrong with
  // the next request.
  commit["branch"] = "main";
  commit["local_project_folder"] = (dir_ / "missing").string();
  EXPECT_EQ(api_.post("/api/deploy/source/snapshot-commit-sync", commit).error(),
            "Local folder not found: " + (dir_ / "missing").string());

  // A teammate pushes to the bare repository; sync-git brings the working copy to it.
  sh("set -e; runuser -u tlogin -- git clone -q -b main /srv/gs/git/My-Repo.git /srv/gs/other 2>/dev/null; cd "
     "/srv/gs/other;"
     " echo two > two.txt; runuser -u tlogin -- git add -A;"
     " runuser -u tlogin -- git -c user.name=T -c user.email=t@x.test commit -qm two;"
     " runuser -u tlogin -- git push -q origin main");
  JsonAnswer synced = api_.post("/api/deploy/source/sync-git", with_creds({{"project_folder", kWork}}));
  ASSERT_EQ(synced.status, 200) << synced.raw;
  EXPECT_EQ(synced.body["message"], std::string("Synced ") + kWork + " to main");
  EXPECT_EQ(git(kBare, "rev-parse --short main"), synced.body["commit"].get<std::string>() + "\n");
  // The file is read from the target's disk: the sync must update the checked-out files, not just
  // the branch.
  EXPECT_EQ(testing_support::read_file(target_->path(std::string(kWork) + "/two.txt")), "two\n");
  JsonAnswer plain = api_.post("/api/deploy/source/sync-git", with_creds({{"project_folder", "/srv/gs/plain"}}));
  EXPECT_EQ(plain.status, 500) << "a folder that does not exist: " << plain.raw;
  // The failure text carries output from the server, so it is checked for the password as well.
  EXPECT_EQ(plain.raw.find(target_->login_user().password), std::string::npos);
}

// A user whose sudo asks for its password, on a server without the Git folders: the folders are made as
// root, the bare repository belongs to git and is shared with git's group, which the user joins; the
// working copy is the user's and only the exact paths are listed as safe. The user's next session
// pushes into the repository, and git itself may write what the user pushed. Root gets the same layout
// without sudo; a user that may neither use sudo nor write the roots is told both causes.
TEST_F(GitSourceTest, FoldersMadeAsRootAreSharedWithTheLoginUser) {
  // An empty password selects the login by key. As in with_creds(), the extra fields are written
  // last and win.
  auto as = [&](const std::string& user, const std::string& password, json more) {
    json body = {{"host", target_->host()}, {"port", target_->port()}, {"username", user}};
    if (password.empty()) {
      body["private_key"] = target_->private_key(testing_support::TargetKey::kEd25519);
    } else {
      body["password"] = password;
    }
    for (auto& [k, v] : more.items()) body[k] = v;
    return body;
  };
  const auto sudo_user = target_->sudo_user();
  // No roots are given, so the answers below also pin the defaults, /srv/git and /opt/projects.
  json shop = as(sudo_user.name, sudo_user.password, {{"repo_name", "shop"}});
  for (int round = 0; round < 2; ++round) {
    JsonAnswer r = api_.post("/api/deploy/source/bootstrap-git", shop);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["bare_repo_path"], "/srv/git/shop.git");
    EXPECT_EQ(r.body["server_project_folder"], "/opt/projects/shop");
    EXPECT_NE(r.body["stdout"].get<std::string>().find("TESSARYN_BOOTSTRAP_OK"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find(sudo_user.password), std::string::npos);
  }
  // stat prints one line for each path in the order given. In 2775 the leading 2 makes new entries
  // take over the group git, and the second 7 lets that group write. The parent stays 755, so
  // joining the group does not let a user create repositories beside this one.
  EXPECT_EQ(sh("stat -c '%U:%G %a' /srv/git/shop.git /srv/git /opt/projects/shop"),
            "git:git 2775\ngit:git 755\n" + sudo_user.name + ":" + sudo_user.name + " 755\n");
  // The value 1 means shared with the group: git then makes the objects it writes group-writable,
  // which the directory mode alone would not do.
  EXPECT_EQ(sh("git config -f /srv/git/shop.git/config core.sharedRepository"), "1\n");
  // The blank put in front lets the search for " git" also find the group when it is the first one
  // listed.
  EXPECT_NE((" " + sh("id -nG " + sudo_user.name)).find(" git"), std::string::npos);
  // The whole list is compared, so this also shows that the second round did not add the same two
  // paths again.
  EXPECT_EQ(sh("runuser -u " + sudo_user.name + " -- git config --global --get-all safe.directory"),
            "/srv/git/shop.git\n/opt/projects/shop\n");
  EXPECT_EQ(sh("runuser -u " + sudo_user.name + " -- git -C /opt/projects/shop remote get-url origin"),
            "/srv/git/shop.git\n");

  // A later session of the user commits and pushes; git then pushes on top of what the user wrote.
  fs::path local = dir_ / "shop";
  write_file(local / "index.html", "<p>shop</p>\n");
  // Group membership is read at login, so the session that added the user to the group does not
  // have it yet. This request logs in anew and can write to the repository.
  JsonAnswer c =
      api_.post("/api/deploy/source/snapshot-commit-sync", as(sudo_user.name, sudo_user.password,
                                                              {{"local_project_folder", local.string()},
                                                               {"server_project_folder", "/opt/projects/shop"},
                                                               {"commit_message", "first"}}));
  ASSERT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(sh("runuser -u git -- git -C /srv/git/shop.git ls-tree -r --name-only main"), "index.html\n");
  // The script first moves to /tmp, a folder that the git user can enter. The push then adds
  // objects beside those the login user wrote, which fails if the sharing is incomplete.
  sh("set -e; cd /tmp; runuser -u git -- git clone -q -b main /srv/git/shop.git /tmp/as-git 2>/dev/null; "
     "cd /tmp/as-git; echo two > two.txt; runuser -u git -- git add two.txt; "
     "runuser -u git -- git -c user.name=G -c user.email=g@x.test commit -qm two; "
     "runuser -u git -- git push -q origin main");
  // One commit came from the login user and one from git.
  EXPECT_EQ(sh("runuser -u git -- git -C /srv/git/shop.git rev-list --count main"), "2\n");

  // Root: no sudo, the same layout; the working copy is root's.
  JsonAnswer root = api_.post("/api/deploy/source/bootstrap-git", as("root", "", {{"repo_name", "blog"}}));
  ASSERT_EQ(root.status, 200) << root.raw;
  EXPECT_EQ(sh("stat -c '%U:%G %a' /srv/git/blog.git /opt/projects/blog"), "git:git 2775\nroot:root 755\n");
  EXPECT_EQ(sh("git -C /opt/projects/blog remote get-url origin"), "/srv/git/blog.git\n");

  // A key login whose sudo password only the saved server holds: without it sudo cannot run (nothing
  // asks), with it the repository is made.
  json saved = {{"host", target_->host()},
                {"port", target_->port()},
                {"username", sudo_user.name},
                {"privateKey", target_->private_key(testing_support::TargetKey::kEd25519)}};
  ASSERT_EQ(api_.post("/api/deploy/connections", json{{"srv", saved}}).status, 200);
  // Neither a key nor a password is sent; both the login and the sudo password have to come from
  // the server saved as srv.
  json by_key = {{"connection_id", "srv"},
                 {"host", target_->host()},
                 {"port", target_->port()},
                 {"username", sudo_user.name},
                 {"repo_name", "notes"}};
  JsonAnswer no_sudo = api_.post("/api/deploy/source/bootstrap-git", by_key);
  EXPECT_EQ(no_sudo.status, 500) << no_sudo.raw;
  EXPECT_NE(no_sudo.body.value("error", "").find("a password is required"), std::string::npos) << no_sudo.raw;
  // Posting again under the same id updates the saved server. The request itself stays the same,
  // so the saved sudo password alone makes the difference.
  saved["sudoPassword"] = sudo_user.password;
  ASSERT_EQ(api_.post("/api/deploy/connections", json{{"srv", saved}}).status, 200);
  JsonAnswer with_sudo = api_.post("/api/deploy/source/bootstrap-git", by_key);
  ASSERT_EQ(with_sudo.status, 200) << with_sudo.raw;
  EXPECT_EQ(sh("stat -c '%U:%G' /srv/git/notes.git"), "git:git\n");
  EXPECT_EQ(with_sudo.raw.find(sudo_user.password), std::string::npos);

  // Neither sudo nor writable roots: both causes, nothing made.
  const auto login = target_->login_user();
  JsonAnswer refused =
      api_.post("/api/deploy/source/bootstrap-git",
                as(login.name, login.password,
                   {{"repo_name", "site"}, {"git_root", "/srv/other"}, {"deploy_root", "/opt/other"}}));
  EXPECT_EQ(refused.status, 500) << refused.raw;
  std::string why = refused.body.value("error", "");
  // rfind with position 0 looks at the start of the text only, so this is a prefix test.
  EXPECT_EQ(why.rfind("Could not create the Git folders on the server (as root through sudo: ", 0), 0u) << why;
  EXPECT_NE(why.find("not in the sudoers file"), std::string::npos) << why;
  EXPECT_NE(why.find("as " + login.name + ": mkdir: cannot create directory"), std::string::npos) << why;
  EXPECT_EQ(refused.raw.find(login.password), std::string::npos);
  // The refusal must leave no half-made layout behind.
  EXPECT_FALSE(fs::exists(target_->path("/srv/other")));
}

// The fixture's backend fetches and commits, the second one publishes. They have separate accounts
// and share just the token.
TEST_F(GitSourceTest, BridgeFetchesAnotherInstancesSnapshotAndCommitsIt) {
  ASSERT_EQ(bootstrap().status, 200);
  Backend publisher;
  JsonCaller pub = testing_support::new_account(publisher, "pub@example.com").first;
  std::string base = "http://127.0.0.1:" + std::to_string(publisher.port());
  // The trailing slash is deliberate: the route must cope with it, while the fetch below sends the
  // address without one.
  json test = {{"source_base_url", base + "/"}, {"project_id", "site"}};

  JsonAnswer none = api_.post("/api/deploy/source/test-bridge", test);
  ASSERT_EQ(none.status, 200) << none.raw;
  // No snapshot yet is a normal state and answers 200 even without a token, unlike a wrong token
  // once a snapshot exists.
  EXPECT_EQ(none.body["bridge_ready"], false);
  EXPECT_EQ(none.body["message"], "Bridge reachable. No snapshot published yet.");

  // The fetching side makes the token and the publisher attaches it to the snapshot; both must use
  // the same one.
  std::string token = api_.post("/api/deploy/source/bridge-token", json::object()).body["token"];
  EXPECT_EQ(token.size(), 32u);
  fs::path local = dir_ / "site";
  write_file(local / "app.js", "console.log(1)\n");
  // Dependencies must stay out of the snapshot; the listing of main at the end shows app.js alone.
  write_file(local / "node_modules/x.js", "dep\n");
  JsonAnswer published = pub.post("/api/deploy/local-source/publish-snapshot",
                                  {{"project_id", "site"}, {"project_folder", local.string()}, {"token", token}});
  ASSERT_EQ(published.status, 200) << published.raw;

  test["token"] = token;
  JsonAnswer ready = api_.post("/api/deploy/source/test-bridge", test);
  EXPECT_EQ(ready.body["bridge_ready"], true) << ready.raw;
  test["token"] = "wrong";
  JsonAnswer wrong = api_.post("/api/deploy/source/test-bridge", test);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "Bridge reachable but token is invalid.");

  json fetch = with_creds(
      {{"server_project_folder", kWork}, {"source_base_url", base}, {"project_id", "site"}, {"token", "wrong"}});
  JsonAnswer refused = api_.post("/api/deploy/source/fetch-local-snapshot-sync", fetch);
  EXPECT_EQ(refused.status, 500);
  // The publisher's 403 is passed on as a 500 with its status in the text, so the cause stays
  // visible to the user.
  EXPECT_EQ(refused.body["error"], "Local source metadata HTTP 403");
  // An address the server may not fetch from, a scheme other than HTTP and a blank one: both
  // routes must answer 400, where the failed fetch above gave 500.
  for (const char* bad : {"http://192.0.2.1:9", "ftp://127.0.0.1", " "}) {
    fetch["source_base_url"] = bad;
    EXPECT_EQ(api_.post("/api/deploy/source/fetch-local-snapshot-sync", fetch).status, 400) << bad;
    test["source_base_url"] = bad;
    EXPECT_EQ(api_.post("/api/deploy/source/test-bridge", test).status, 400) << bad;
  }

  // The loop left a bad address and the token is still the wrong one, so both are set right before
  // the real fetch.
  fetch["source_base_url"] = base;
  fetch["token"] = token;
  JsonAnswer synced = api_.post("/api/deploy/source/fetch-local-snapshot-sync", fetch);
  ASSERT_EQ(synced.status, 200) << synced.raw;
  EXPECT_EQ(synced.body["message"], "Bridge snapshot synced");
  EXPECT_EQ(git(kBare, "ls-tree -r --name-only main"), "app.js\n");
  EXPECT_EQ(git(kBare, "rev-parse --short main"), synced.body["commit"].get<std::string>() + "\n");
  // No message was sent, so the server makes its own; just its fixed start is compared because the
  // rest can vary.
  EXPECT_EQ(git(kBare, "log -1 --format=%s main").rfind("Tessaryn bridge sync ", 0), 0u);
  EXPECT_EQ(server_->log().find(token), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace zom::deploy
