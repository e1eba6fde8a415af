// Version bookkeeping against a real sshd (tests/target_host) and real git: the version routes, the
// files written after a deploy, the Git source working copy and the floors a deploy settles against.
#include "services/deploy/versions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/log_capture_testing.h"
#include "base/strings.h"
#include "features/deploy_versions/version_routes.h"
#include "http/app.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/git_source.h"
#include "services/deploy/ops_testing.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/release_notes/page.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
// Exercises the version helpers and the /api/deploy version routes from end to end, comparing the
// files, statuses and messages they leave behind. The server cases share a fixture that starts a
// target host and writes its key line to the known_hosts file of a temporary folder, from which
// both direct sessions and the backend take their settings. Root shell scripts set up the server
// state, the code under test then logs in as a user with or without sudo, and the results are read
// back from the target. The remaining cases need no such host, and the last one starts a whole
// self-hosted backend.
FeatureModule module();

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Deploy-data folder, secrets key (ops_testing::kSecretsKey) and a known_hosts file of the test's own
// (the SSH settings of ssh()); the folders and settings of a local backend there (DeployApp
// app(env.host(), env.settings())).
class DeployDataEnv {
 public:
  const TempDir& tmp() const { return tmp_; }
  Host host() const {
    // Built anew on each call, so a caller may change its copy, as the timeout test does with the
    // clock, without altering the environment. The key is the one connections() uses, so the
    // backend can open the connections a test has saved.
    return Host{.paths = Paths::under(tmp_.path()), .ssh = ssh()}.with_key(ops_testing::kSecretsKey);
  }
  Environment settings() const { return env_testing::settings_under(tmp_.path()); }
  // SSH settings that trust the keys of <tmp>/known_hosts.
  remote::SshSettings ssh() const { return {.known_hosts = tmp_ / "known_hosts"}; }
  // The project registry in the deploy-data folder above.
  projects::Registry& registry() { return registry_; }
  // The saved connections in the deploy-data folder above, sealed with the contexts' key.
  remote::SavedConnections connections() const {
    return remote::SavedConnections(tmp_ / "deploy_data", lockwyn::Keyring::with_key(ops_testing::kSecretsKey));
  }

 private:
  // Must stay declared before registry_, whose initializer builds its paths from it. Members are
  // destroyed in reverse order, so the folder also outlives the registry that works in it.
  TempDir tmp_;
  projects::Registry registry_{tmp_ / "deploy_data", lockwyn::Keyring::with_key(ops_testing::kSecretsKey),
                               tmp_ / "home"};
};

using ops_testing::DeployApp;

// With exceptions switched off, a body that is not JSON gives a discarded value here instead of
// throwing.
json body_of(const http::Response& r) { return json::parse(r.body, nullptr, false); }

void save_connection(const DeployDataEnv& env, const std::string& id, const std::string& host, int port,
                     const std::string& user, const std::string& password) {
  env.connections().save_from_api(
      json{{id, {{"host", host}, {"port", port}, {"username", user}, {"password", password}}}},
      tenant::Tenant::local());
}

class VersionsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so target_ and net_ stay null in a skipped test;
  // TearDown still runs then, and resetting a null pointer does nothing. The known_hosts line can
  // be written only once the target exists, because it comes from the target itself.
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    testing_support::write_file(env_.tmp() / "known_hosts", target_->known_hosts_line());
  }
  // The network scope was built from a reference to the target, so it has to go first.
  void TearDown() override {
    net_.reset();
    target_.reset();
  }

  remote::SSHCredentials creds_for(const testing_support::TargetUser& u) const {
    return remote::testing::target_credentials(*target_, u);
  }
  // Saves the connections (id -> user) as the complete set.
  void save(const std::vector<std::pair<std::string, testing_support::TargetUser>>& conns) {
    json all = json::object();
    for (const auto& [id, u] : conns)
      all[id] = {{"host", target_->host()}, {"port", target_->port()}, {"username", u.name}, {"password", u.password}};
    env_.connections().save_from_api(all, tenant::Tenant::local());
  }
  // Runs a root shell script on the target; it must succeed.
  std::string sh(const std::string& script) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A failed script is therefore reported with its output, but the test carries
    // on.
    std::string out;
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }
  // Reads the file through its path on this machine, not through an SSH session, so the check does
  // not rely on the code under test.
  std::string remote_file(const std::string& p) const { return testing_support::read_file(target_->path(p)); }
  // A bare repository in /srv/git (owned by tsudo) and a working copy cloned by root in /opt/projects.
  void make_git_source() {
    // The empty seed commit gives main something to point at while leaving the working copy
    // without a VERSION, which the fallback test relies on. HEAD is set to main before the clone,
    // so the clone checks out that branch whatever git's default branch name is. The chown comes
    // last and covers just the bare repository: the working copy stays root's, which is the state
    // the repair test starts from.
    sh("set -e\n"
       "git init -q --bare /srv/git/app.git\n"
       "git init -q /tmp/seed && cd /tmp/seed\n"
       "git -c user.name=Seed -c user.email=seed@example.org commit -q --allow-empty -m seed\n"
       "git push -q /srv/git/app.git HEAD:refs/heads/main\n"
       "git -C /srv/git/app.git symbolic-ref HEAD refs/heads/main\n"
       "mkdir -p /opt/projects && git clone -q /srv/git/app.git /opt/projects/app\n"
       "chown -R tsudo:tsudo /srv/git/app.git\n");
  }

  DeployDataEnv env_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
};

TEST_F(VersionsTest, RemoteVersionRoutesReadAndWriteTheServerFiles) {
  // c1 can write only where its user has the rights, while c2 can fall back on sudo. The same
  // write to /opt/rootapp is later tried through both.
  save({{"c1", target_->login_user()}, {"c2", target_->sudo_user()}});
  sh("mkdir -p /opt/app /opt/empty && printf '1.2.3\\n' > /opt/app/VERSION && "
     "printf '## v1.2.3\\nold line\\n' > /opt/app/CHANGELOG.md && chown -R tlogin /opt/app /opt/empty && "
     "mkdir -p /opt/rootapp && chmod 0755 /opt/rootapp");
  DeployApp app(env_.host(), env_.settings());

  http::Response r = app.call("GET", "/api/deploy/remote-version?conn_id=c1&remote_app_root=/opt/app/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The version is trimmed, but the changelog comes back unchanged with its final newline.
  EXPECT_EQ(body_of(r), (json{{"status", "ok"}, {"version", "1.2.3"}, {"changelog", "## v1.2.3\nold line\n"}}));
  r = app.call("GET", "/api/deploy/remote-version?conn_id=c1&remote_app_root=/opt/empty");
  // Missing files are an ordinary answer with null values, not an error. The unknown connection
  // below is what gives a 404.
  EXPECT_EQ(body_of(r), (json{{"status", "ok"}, {"version", nullptr}, {"changelog", nullptr}}));
  r = app.call("GET", "/api/deploy/remote-version?conn_id=x&remote_app_root=/opt/app");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r), (json{{"status", "error"}, {"error", "Connection 'x' not found"}}));

  // A discarded value stands for "no changelog given", and the key is then left out of the body.
  // An empty string would not do as the default, since it is a changelog of its own and is sent as
  // one below.
  auto post = [&](const std::string& conn, const std::string& root, const json& version,
                  const json& changelog = json::value_t::discarded) {
    json b = {{"conn_id", conn}, {"remote_app_root", root}, {"version", version}};
    if (!changelog.is_discarded()) b["changelog"] = changelog;
    return app.call("POST", "/api/deploy/remote-version", b);
  };
  r = post("c1", "/opt/app", "v2.1.0");
  ASSERT_EQ(r.status, 200) << r.body;
  // The leading "v" is dropped before writing: "v2.1.0" is both answered and stored as "2.1.0".
  EXPECT_EQ(body_of(r), (json{{"status", "ok"}, {"version", "2.1.0"}}));
  EXPECT_EQ(remote_file("/opt/app/VERSION"), "2.1.0\n");
  EXPECT_EQ(remote_file("/opt/app/CHANGELOG.md"), "## v1.2.3\nold line\n") << "no changelog given: left alone";
  // The quotes and the $(id) must arrive as plain text. If the content were exposed to the remote
  // shell, the file would hold the output of id or the command would break at the quote.
  ASSERT_EQ(post("c1", "/opt/app", "2.1.1", "## v2.1.1 'quoted' $(id)").status, 200);
  EXPECT_EQ(remote_file("/opt/app/CHANGELOG.md"), "## v2.1.1 'quoted' $(id)\n");
  ASSERT_EQ(post("c1", "/opt/app", "2.1.2", "").status, 200);
  EXPECT_EQ(remote_file("/opt/app/CHANGELOG.md"), "\n") << "an empty changelog is written too";

  r = post("c1", "/opt/app", "   ");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r), (json{{"status", "error"}, {"error", "Version cannot be empty"}}));
  EXPECT_EQ(post("nope", "/opt/app", "1.0.0").status, 404);

  // A root-owned application root: the login user may not write there, sudo installs the file.
  r = post("c1", "/opt/rootapp", "3.0.0");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r), (json{{"status", "error"}, {"error", "Could not write version files to the server."}}));
  // Even a failed write must not carry the login password into the answer.
  EXPECT_EQ(r.body.find(target_->login_user().password), std::string::npos);
  r = post("c2", "/opt/rootapp", "3.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(remote_file("/opt/rootapp/VERSION"), "3.0.0\n");
  // The file belongs to root although tsudo logged in, which shows that it was installed through
  // sudo.
  EXPECT_EQ(sh("stat -c %U /opt/rootapp/VERSION"), "root\n");
}

TEST_F(VersionsTest, VersionFilesAfterADeploy) {
  // The old changelog has no final newline, so the expected content below gains one after "old
  // text". Only /opt/app is given to tsudo; /var/www/app stays root's, so the VERSION there has to
  // go in through sudo.
  sh("mkdir -p /opt/app /var/www/app && printf 'old text' > /opt/app/CHANGELOG.md && chown -R tsudo /opt/app");
  remote::Session session(creds_for(target_->sudo_user()), env_.ssh());
  write_version_files(env_.registry(), session, "/opt/app/", "1.0.8", std::string("  note  "), std::string("alice"),
                      std::string("/var/www/app/"), std::string("p1"), std::string("App"));
  // The three escaped bytes are the UTF-8 form of the long dash. The note passed as "  note  "
  // appears trimmed, and the user line stands between the heading and the note.
  const std::string entry = "## v1.0.8 \xE2\x80\x94 " + utc_date_today() + "\nDeployed by: alice\nnote\n\n---\n\n";
  EXPECT_EQ(remote_file("/opt/app/CHANGELOG.md"), entry + "old text\n");
  EXPECT_EQ(remote_file("/opt/app/VERSION"), "1.0.8\n");
  EXPECT_EQ(remote_file("/var/www/app/VERSION"), "1.0.8\n");

  // Without a user or a note, on top of the previous entry.
  write_version_files(env_.registry(), session, "/opt/app", "1.0.9", std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
  // With neither user nor note, the entry shrinks to its heading, a blank line and the separator.
  // The earlier entry follows unchanged, so the newest version stands first.
  EXPECT_EQ(remote_file("/opt/app/CHANGELOG.md"),
            "## v1.0.9 \xE2\x80\x94 " + utc_date_today() + "\n\n---\n\n" + entry + "old text\n");

  // A user that may write neither place: both failures are logged, nothing is thrown.
  sh("mkdir -p /opt/locked && chmod 0755 /opt/locked");
  remote::Session plain(creds_for(target_->login_user()), env_.ssh());
  // Capturing starts after the setup, so the counts below belong to this one call. One warning of
  // each kind shows that the web-root write was still tried after the application root had failed.
  log::LogCapture logs;
  write_version_files(env_.registry(), plain, "/opt/locked", "2.0.0", std::nullopt, std::nullopt,
                      std::string("/var/www/app"), std::nullopt, std::nullopt);
  EXPECT_EQ(logs.count("[deploy] Version file write failed: "), 1) << logs.text();
  EXPECT_EQ(logs.count("[deploy] Web-root VERSION write failed: "), 1) << logs.text();
  EXPECT_EQ(logs.text().find(target_->login_user().password), std::string::npos);
  // Still the version of the first deploy: the second passed no web root, and the third was not
  // allowed to write there.
  EXPECT_EQ(remote_file("/var/www/app/VERSION"), "1.0.8\n");
}

TEST_F(VersionsTest, TheVersionFilesStepPublishesOrRemovesTheReleaseNotesPage) {
  // A root-owned web root: the login user cannot write there, the page goes in through sudo.
  sh("mkdir -p /opt/site /var/www/site && chown tsudo /opt/site && chmod 0755 /var/www/site");
  json entry = {
      {"id", "e1"}, {"version", "1.0.8"}, {"title", "<b>Bold</b>"}, {"notes", "n"}, {"date", "2026-03-02T09:00:00Z"}};
  // The record is called "Site", while the deploy below passes "SiteNamespace". The expected page
  // is rendered with "Site", so the name must come from the registry record and not from the
  // argument.
  projects::save_projects(
      env_.registry(),
      json::array(
          {{{"id", "p1"}, {"name", "Site"}, {"releaseNotesPublic", true}, {"versionNotes", json::array({entry})}}}));
  remote::Session session(creds_for(target_->sudo_user()), env_.ssh());
  write_version_files(env_.registry(), session, "/opt/site", "1.0.8", std::nullopt, std::nullopt,
                      std::string("/var/www/site//"), std::string("p1"), std::string("SiteNamespace"));
  EXPECT_EQ(remote_file("/var/www/site/release-notes.html"),
            release_notes::render_release_notes_html("Site", json::array({entry})));
  // Readable by everyone, so a web server running as another user can serve a page that was
  // installed through sudo.
  EXPECT_EQ(sh("stat -c %a /var/www/site/release-notes.html"), "644\n");

  // Switched off: the next deploy removes the page, and the one after that finds nothing to remove.
  projects::update_projects(env_.registry(), [](json& list) {
    list[0]["releaseNotesPublic"] = false;
    return true;
  });
  for (int deploy = 0; deploy < 2; ++deploy) {
    log::LogCapture logs;
    write_version_files(env_.registry(), session, "/opt/site", "1.0.9", std::nullopt, std::nullopt,
                        std::string("/var/www/site"), std::string("p1"), std::nullopt);
    EXPECT_FALSE(fs::exists(target_->path("/var/www/site/release-notes.html")));
    EXPECT_EQ(remote_file("/var/www/site/VERSION"), "1.0.9\n");
    // Removing the page and finding none to remove are both normal outcomes, so neither round may
    // log a release-notes line.
    EXPECT_EQ(logs.count("[release-notes]"), 0) << logs.text();
  }

  // A user who may not write the web root: the failure is logged, the step goes on.
  projects::update_projects(env_.registry(), [](json& list) {
    list[0]["releaseNotesPublic"] = true;
    return true;
  });
  remote::Session plain(creds_for(target_->login_user()), env_.ssh());
  log::LogCapture logs;
  write_version_files(env_.registry(), plain, "/opt/site", "2.0.0", std::nullopt, std::nullopt,
                      std::string("/var/www/site"), std::string("p1"), std::nullopt);
  // The application root belongs to tsudo, so this user cannot write VERSION there either.
  // Counting the full release-notes text keeps such other warnings out of the result.
  EXPECT_EQ(logs.count("[release-notes] publish/unpublish failed for /var/www/site/release-notes.html: "), 1)
      << logs.text();
  EXPECT_FALSE(fs::exists(target_->path("/var/www/site/release-notes.html")));
}

TEST_F(VersionsTest, GitWorkingCopyIsRepairedTrustedOnceAndCommittedToTheBareRepo) {
  make_git_source();
  const std::string tsudo_uid = str::trim(sh("id -u tsudo"));
  // An ASSERT, because the repair below would prove nothing if the working copy already belonged
  // to tsudo.
  ASSERT_EQ(sh("stat -c %u /opt/projects/app"), "0\n");
  remote::Session session(creds_for(target_->sudo_user()), env_.ssh());

  EXPECT_EQ(prepare_remote_git_checkout(session, " /opt/projects/app/ "), "/opt/projects/app");
  // The folder and a file deep inside .git are both checked, since changing the owner of the top
  // folder alone would leave git unable to write its own data.
  EXPECT_EQ(sh("stat -c %u /opt/projects/app /opt/projects/app/.git/HEAD"), tsudo_uid + "\n" + tsudo_uid + "\n");
  EXPECT_EQ(prepare_remote_git_checkout(session, "/opt/projects/app"), "/opt/projects/app");
  // Exactly one line after two calls: a second preparation must not add the folder again. The
  // query runs as tsudo because git's global settings belong to a user.
  EXPECT_EQ(sh("su tsudo -c 'git config --global --get-all safe.directory'"), "/opt/projects/app\n");

  // Refused on the server: links, links into system folders, a foreign folder that is no working copy.
  sh("ln -s /opt/projects/app /opt/projects/link && ln -s /etc /opt/projects/sys && mkdir /opt/projects/plain");
  // The second case has a harmless spelling, but /opt/projects/sys is a link to /etc, so the path
  // really leads to /etc/ssh. It can be refused only after links are resolved on the server,
  // unlike the spellings that normalize_checkout_path turns down by itself.
  struct Case {
    const char* folder;
    std::string message;
  } cases[] = {
      {"/opt/projects/link", "Could not inspect remote Git checkout /opt/projects/link: the path is a symbolic link"},
      {"/opt/projects/sys/ssh", "Git Source working-copy path must not lie in a system directory."},
      {"/opt/projects/missing",
       "Could not inspect remote Git checkout /opt/projects/missing: remote checkout is missing or inaccessible"},
      {"/opt/projects/plain",
       "Remote Git checkout /opt/projects/plain is owned by uid 0, but the deployment user is "
       "uid " +
           tsudo_uid + "; Tessaryn could not repair ownership: the folder holds no .git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      prepare_remote_git_checkout(session, c.folder);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A refusal must come before any change of owner, both in the plain folder and behind the link.
  EXPECT_EQ(sh("stat -c %u /opt/projects/plain /etc/ssh"), "0\n0\n");

  commit_git_source_version(session, "/opt/projects/app", "1.0.8", std::string("alice"), std::string("note"));
  // Root reads a repository owned by tsudo here. Passing the exception with -c limits it to the
  // one command, so it adds nothing to the stored settings counted below.
  const std::string git = "git -c safe.directory='*' --git-dir=/srv/git/app.git ";
  // The commit carries the tool's name as author and committer. The deploying user, alice, appears
  // in the changelog entry instead.
  EXPECT_EQ(sh(git + "log -1 --format='%an|%cn|%s' main"), "Tessaryn|Tessaryn|Bump application version\n");
  EXPECT_EQ(sh(git + "show main:VERSION"), "1.0.8\n");
  EXPECT_EQ(sh(git + "show main:CHANGELOG.md"),
            "## v1.0.8 \xE2\x80\x94 " + utc_date_today() + "\nDeployed by: alice\nnote\n\n---\n\n");
  EXPECT_EQ(sh("su tsudo -c 'git config --global --get-all safe.directory'"), "/opt/projects/app\n");

  // A push the bare repository refuses: the failure names the version and what git said.
  sh("chown -R root:root /srv/git/app.git && chmod -R go-w /srv/git/app.git");
  try {
    commit_git_source_version(session, "/opt/projects/app", "1.0.9", std::nullopt, std::nullopt);
    ADD_FAILURE() << "pushed into a repository the user may not write";
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    // rfind with position 0 tests whether the text starts with the prefix. What follows is git's
    // own wording, which may differ between installations, so only "fatal: " is looked for in it.
    EXPECT_EQ(text.rfind("Could not commit/push Git Source version 1.0.9: ", 0), 0u) << text;
    EXPECT_NE(text.find("fatal: "), std::string::npos) << text;
  }
  EXPECT_EQ(sh(git + "show main:VERSION"), "1.0.8\n");
}

TEST_F(VersionsTest, AuthoritativeVersionOfAGitSourceFallsBackToTheHistoryFloorOnlyWhenVersionIsMissing) {
  make_git_source();
  std::filesystem::create_directories(env_.tmp() / "deploy_data/history");
  testing_support::write_file(
      env_.tmp() / "deploy_data/history/deploy-history.json",
      R"([{"app_project_id":"p1","version":"1.0.7"},{"app_project_id":"p2","version":"9.9.9"}])");
  // For p1 the floor is 1.0.9. The plain text and the array [1] are skipped because they are not
  // JSON objects, and the higher 8.0.0 belongs to p2, so it must not count.
  sh("printf 'not "
     "json\\n[1]\\n{\"app_project_id\":\"p1\",\"version\":\"1.0.9\"}\\n{\"app_project_id\":\"p2\",\"version\":\"8.0."
     "0\"}\\n'"
     " > /opt/projects/app/.tessaryn-deploy-history.jsonl");
  remote::Session session(creds_for(target_->sudo_user()), env_.ssh());
  VersionRequest req;
  req.source_mode = "git_source";
  req.git_source_server_folder = "/opt/projects/app/";
  req.app_project_id = "p1";

  {
    log::LogCapture logs;
    EXPECT_EQ(resolve_authoritative_source_version(req, &session), "1.0.9");
    EXPECT_EQ(logs.count("[deploy] Git Source VERSION is missing at /opt/projects/app; using scoped deploy history "
                         "floor 1.0.9."),
              1)
        << logs.text();
  }
  {
    req.app_project_id = "p3";  // no history of its own anywhere
    log::LogCapture logs;
    // With no floor to offer, the result is empty instead of an error, and the logged sentence
    // ends after "history" without a number.
    EXPECT_EQ(resolve_authoritative_source_version(req, &session), std::nullopt);
    EXPECT_EQ(logs.count("[deploy] Git Source VERSION is missing at /opt/projects/app; using scoped deploy history."),
              1)
        << logs.text();
    req.app_project_id = "p1";
  }

  sh("printf ' v2.0.0 \\nsecond line\\n' > /opt/projects/app/VERSION");
  // Only the first line counts and it is trimmed, but its leading "v" is kept, unlike in the
  // version a deploy settles on.
  EXPECT_EQ(resolve_authoritative_source_version(req, &session), "v2.0.0");

  // A VERSION that exists but cannot be used must throw; falling back to the history would hide a
  // broken source. The cases run in order, as the second removes the file the first has written.
  struct Case {
    const char* what;
    std::string setup;
    std::string message;
  } cases[] = {
      {"not a version", "printf 'abc\\n' > /opt/projects/app/VERSION",
       "Git Source VERSION at /opt/projects/app is not a valid semantic version: 'abc'"},
      {"a folder", "rm /opt/projects/app/VERSION && mkdir /opt/projects/app/VERSION",
       "Could not read the authoritative Git Source VERSION at /opt/projects/app: cat: /opt/projects/app/VERSION: Is "
       "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sh(c.setup);
    try {
      resolve_authoritative_source_version(req, &session);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  req.git_source_server_folder = "  ";
  EXPECT_THROW(resolve_authoritative_source_version(req, &session), std::runtime_error);
}

TEST_F(VersionsTest, EffectiveVersionCountsTheServerFloors) {
  sh("mkdir -p /opt/app && printf '1.2.0\\n' > /opt/app/VERSION && "
     "printf '{\"app_project_id\":\"p1\",\"version\":\"1.1.5\"}\\n' > /opt/app/.tessaryn-deploy-history.jsonl");
  remote::Session session(creds_for(target_->login_user()), env_.ssh());
  VersionRequest req;
  req.app_version = "v1.1.0";
  req.remote_app_root = "/opt/app/";
  req.app_project_id = "p1";
  // The floors are 1.2.0 from VERSION and 1.1.5 from the history. The requested 1.1.0 is not above
  // the higher one, so the patch bump is applied to that floor: 1.2.0 becomes 1.2.1.
  EXPECT_EQ(effective_deploy_app_version(req, &session, std::nullopt), "1.2.1") << "the server's VERSION is a floor";
  EXPECT_EQ(effective_deploy_app_version(req, nullptr, std::nullopt), "1.1.0") << "no server, no server floor";
  req.source_mode = "git_source";
  // Now 1.1.5 is the highest floor left, and its patch bump gives 1.1.6.
  EXPECT_EQ(effective_deploy_app_version(req, &session, std::nullopt), "1.1.6")
      << "a git source ignores the server's VERSION but not its history";
  req.version_bump = "none";
  // The request of 1.1.0 is still below 1.1.5, and "none" forbids raising it, so no version is
  // shipped.
  EXPECT_EQ(effective_deploy_app_version(req, &session, std::nullopt), std::nullopt);
  req.app_version = "2.0.0";
  // 2.0.0 is above both 1.1.5 and the authoritative 1.9.0, so it passes unchanged even with
  // "none".
  EXPECT_EQ(effective_deploy_app_version(req, &session, std::string("1.9.0")), "2.0.0");

  EXPECT_EQ(read_remote_version_string(env_.connections(), remote::Executor(env_.ssh()), target_->host(),
                                       target_->port(), target_->login_user().name, "/opt/app/",
                                       target_->login_user().password, std::nullopt, std::nullopt),
            "1.2.0");
  EXPECT_EQ(
      read_remote_version_string(env_.connections(), remote::Executor(env_.ssh()), target_->host(), target_->port(), "",
                                 "/opt/app", std::nullopt, std::nullopt, std::string("unknown-connection")),
      std::nullopt);
}

// The limit is counted on the context's clock: the test moves it in small steps while the read hangs
// on the server, and the answer comes once eight seconds of it have passed, not before.
TEST(VersionRoutesTest, ASilentServerAnswers504AfterEightSeconds) {
  DeployDataEnv env;
  testing_support::SilentListener silent;
  save_connection(env, "quiet", "127.0.0.1", silent.port(), "nobody", "quiet-pass");
  // Declared before the app, which reaches it through a pointer in the host, so that the clock is
  // destroyed after it.
  TestClock clock;
  Host host = env.host();
  host.clock = &clock;
  DeployApp app(host, env.settings());
  const auto start = clock.monotonic();
  // The call blocks until the limit is reached, so it needs a thread of its own while this one
  // moves the clock. The future of std::async waits for its task when destroyed, so the app is
  // still alive for the call even if the ASSERT below ends the test early.
  auto answer = std::async(std::launch::async, [&] {
    return app.call("GET", "/api/deploy/remote-version?conn_id=quiet&remote_app_root=/opt/app");
  });
  // Each poll that finds no answer moves the clock by 100 ms, so the eight-second limit takes at
  // least 80 steps. Small steps keep the measured time close to the moment of the answer.
  ASSERT_TRUE(testing_support::wait_until([&] {
    if (answer.wait_for(0s) == std::future_status::ready) return true;
    clock.advance(100ms);
    return false;
  }));
  EXPECT_GE(clock.monotonic() - start, 8s);
  // Counted on the system's clock instead, it would answer after eight real seconds, when the steps
  // have moved the test's clock about eighty.
  EXPECT_LT(clock.monotonic() - start, 30s);
  http::Response r = answer.get();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(body_of(r), (json{{"status", "error"}, {"error", "Timed out reading version files from the server."}}));
}

TEST(VersionRoutesTest, ServerPathsAreRefusedBeforeAnythingRuns) {
  DeployDataEnv env;
  DeployApp app(env.host(), env.settings());
  for (std::string root : {"/opt/..", "/", "opt/app", "/opt//app", "/opt/./app", "/opt/app/../x", "", "/opt/a\tb"}) {
    SCOPED_TRACE(root);
    const std::string message =
        "path must be an absolute server path without '.' or '..' segments (got: '" + root + "')";
    EXPECT_EQ(check_server_path(root), message);
    // Connection "c" was never saved, yet the answer is 422 and not 404: the path is checked
    // before the connection is looked up.
    http::Response r =
        app.call("POST", "/api/deploy/remote-version", {{"conn_id", "c"}, {"remote_app_root", root}, {"version", "1"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(body_of(r)["details"]["field_errors"]["remote_app_root"], json::array({message})) << r.body;
  }
  // "/opt/..hidden" passes because whole segments are compared, and a name that merely starts with
  // two dots is not "..". One trailing slash is allowed too.
  for (std::string root : {"/opt/app", "/opt/app/", "/var/www/my-app.v2", "/opt/..hidden"})
    EXPECT_EQ(check_server_path(root), std::nullopt) << root;

  struct Case {
    const char* folder;
    const char* message;
  } cases[] = {
      {"/opt/projects/", "Git Source path must identify a project checkout, not a shared parent directory."},
      {"/opt/projects", "Git Source path must identify a project checkout, not a shared parent directory."},
      {"/", "Git Source working-copy path must be an absolute server path."},
      {"srv/app", "Git Source working-copy path must be an absolute server path."},
      {"/opt/projects/app/../x", "Git Source working-copy path must not contain dot path segments."},
      {"/opt//app", "Git Source working-copy path must not contain dot path segments."},
      {"/etc/app", "Git Source working-copy path must not lie in a system directory."},
      {"/lib64/x", "Git Source working-copy path must not lie in a system directory."},
      {"/root/app", "Git Source working-copy path must not lie in a system directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      normalize_checkout_path(c.folder);
      ADD_FAILURE() << "accepted";
    } catch (const CheckoutPathError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Surrounding blanks and even a double slash at the end are cut off, while a double slash inside
  // the path is refused above.
  EXPECT_EQ(normalize_checkout_path(" /srv/git-work/app// "), "/srv/git-work/app");
  EXPECT_EQ(normalize_checkout_path("/opt/projects/library"), "/opt/projects/library");
}

TEST(VersionRoutesTest, LocalVersionReadsTheProjectFolder) {
  DeployDataEnv env;
  DeployApp app(env.host(), env.settings());
  TempDir project;
  testing_support::write_file(project / "VERSION", "  v1.4.0 \nsecond\n");
  http::Response r = app.call("GET", "/api/deploy/local-version?project_folder=" + project.path().string());
  EXPECT_EQ(body_of(r), (json{{"status", "ok"}, {"version", "v1.4.0"}}));
  r = app.call("GET", "/api/deploy/local-version?project_folder=" + (project / "nothing-here").string());
  // A folder that does not exist gives a null version with status "ok", whereas a missing or blank
  // parameter is a 400.
  EXPECT_EQ(body_of(r), (json{{"status", "ok"}, {"version", nullptr}}));
  for (std::string q : {"", "?project_folder=   "}) {
    r = app.call("GET", "/api/deploy/local-version" + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r), (json{{"status", "error"}, {"error", "Project folder is required."}}));
  }
}

}  // namespace
}  // namespace zom::deploy

namespace zom::deploy {
namespace {

// A self-hosted instance reads VERSION only inside the registered project folders of the caller's
// organisation, symbolic links resolved; another organisation's folder answers as an unknown one.
TEST(VersionRoutesTest, SelfHostLocalVersionStaysInsideRegisteredFolders) {
  TempDir data, projects;
  fs::create_directories(projects / "app");
  fs::create_directories(projects / "work/copy");
  fs::create_directories(projects / "outside");
  testing_support::write_file(projects / "app/VERSION", "1.0.0\n");
  testing_support::write_file(projects / "work/copy/VERSION", "2.0.0\n");
  testing_support::write_file(projects / "outside/VERSION", "9.9.9\n");
  testing_support::write_file(projects / "theirs/VERSION", "7.0.0\n");
  // Two ways out through links: here the requested folder itself is a link, while "linked" below
  // is a real folder whose VERSION file is the link. Checking the folder alone would miss the
  // second.
  fs::create_directory_symlink(projects / "outside", projects / "app/escape");
  fs::create_directories(projects / "app/linked");
  fs::create_symlink(projects / "outside/VERSION", projects / "app/linked/VERSION");
  testing_support::BackendOptions o;
  o.config_yaml =
      "database:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
      "auth:\n  secret_key: \"swap-your-jwt-signer-before-go-lives\"\n  algorithm: HS256\n";
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = data.path().string();
  testing_support::Backend b(o);
  auto c = b.client();
  httplib::Headers auth = {{"Authorization", "Bearer " + testing_support::sign_up_and_sign_in(b, "boss@x.io")}};
  auto member = testing_support::query_sqlite(b.dir() / "data" / "tessaryn.db",
                                              "SELECT org_id FROM organization_members WHERE deleted_at IS NULL");
  // Guards the access to the first row; the organisation's id is known only after the sign-up has
  // created it.
  ASSERT_EQ(member.size(), 1u);
  const std::string org = member[0]["org_id"];
  // p1 registers its folder directly, with a trailing slash, and p2 through the Git source folder
  // of its deploy settings. p3 belongs to another organisation. The last entry is no object at all
  // and must not keep the others from being read.
  testing_support::write_file(
      data / "mcp_projects.json",
      json::array(
          {{{"id", "p1"}, {"org_id", org}, {"projectFolder", (projects / "app/").string()}},
           {{"id", "p2"}, {"org_id", org}, {"deployConfig", {{"gitSourceServerFolder", (projects / "work").string()}}}},
           {{"id", "p3"}, {"org_id", "another-org"}, {"projectFolder", (projects / "theirs").string()}},
           "not a project"})
          .dump());

  auto get = [&](const fs::path& folder, const httplib::Headers& h) {
    return c->Get("/api/deploy/local-version?project_folder=" + httplib::detail::encode_query_param(folder.string()),
                  h);
  };
  // One body for all refusals, so a caller cannot tell another organisation's folder from one that
  // is not registered.
  const json refused = {{"status", "error"}, {"error", "Folder is not a registered project folder."}};
  // The prefix case asks for ".../app-other", whose text begins with the registered ".../app". A
  // plain text comparison would let it through, so the match has to end at a path separator.
  struct Case {
    const char* what;
    fs::path folder;
    int status;
    json body;
  } cases[] = {
      {"a project folder", projects / "app", 200, {{"status", "ok"}, {"version", "1.0.0"}}},
      {"inside a working copy", projects / "work/copy", 200, {{"status", "ok"}, {"version", "2.0.0"}}},
      {"a dot segment out of it", projects / "app/../outside", 403, refused},
      {"a link out of it", projects / "app/escape", 403, refused},
      {"a VERSION that links out", projects / "app/linked", 403, refused},
      {"a sibling sharing the prefix", projects.path().string() + "/app-other", 403, refused},
      {"another organisation's project folder", projects / "theirs", 403, refused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = get(k.folder, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(json::parse(r->body), k.body);
  }
  // The folder is registered, so the 401 comes from the missing sign-in alone and not from the
  // folder check.
  auto anonymous = get(projects / "app", {});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

}  // namespace
}  // namespace zom::deploy
