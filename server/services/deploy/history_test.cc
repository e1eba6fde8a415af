// Deploy history: the local file, the shared file on the server, the /history routes and the
// rollback archive list, against a real target host (sshd in namespaces) and the built backend.
#include "services/deploy/history.h"
#include "services/deploy/deploy_routes_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <lockwyn/lockwyn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/device.h"
#include "base/environment_testing.h"
#include "base/strings.h"
#include "base/tenant_testing.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/feature_module.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
// Drives the deploy history from recording to answering, first against an in-process app with
// files in a temporary folder, then against a real SSH target. Tests seed the history through
// record_deploy_history, through save or by writing the JSON file directly, call the /api/deploy
// routes, and compare the answer with the files on disk. The target tests extend the plain fixture
// with a host, and their connections and projects must be saved before the request that reads
// them. The last test starts the built backend on the same deploy data folder, so both processes
// work on one history file.
FeatureModule module();

namespace {

using namespace std::chrono_literals;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;

// Given both to the in-process services and to the built backend of the self-host test, because
// the two share one deploy data folder and its saved connections.
const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";

// A null project stands for a deploy outside any project, which a project filter must not match.
// The finish time is stored as given, so tests may use a bare "4" or "1" where only a distinct
// value matters.
json entry(const std::string& job, const std::string& finished, const json& project = nullptr) {
  return json{{"job_id", job},    {"status", "completed"},   {"host", "203.0.113.9"},    {"domain", "app.example"},
              {"started_at", ""}, {"finished_at", finished}, {"app_project_id", project}};
}

// A missing job_id becomes an empty string, so it shows up as a mismatch in the comparison instead
// of throwing. A null list, as from an answer without "history", gives an empty vector.
std::vector<std::string> job_ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("job_id", ""));
  return out;
}

// Requests go straight into app_ without a socket, and the mounted routes work on services_, so a
// test can change the services or the files and see the effect in the next call.
class DeployHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { deploy_testing::mount_deploy_routes(app_, services_); }

  http::Response call(const std::string& method, const std::string& path_and_query) {
    return app_.call(http::test_call(method, "/api/deploy" + path_and_query));
  }
  // A wrong status is reported with the body but does not stop the test. A body that is not JSON
  // gives a discarded value rather than an exception. The query must already be percent-encoded.
  json get_json(const std::string& path_and_query, int status = 200) {
    http::Response res = call("GET", path_and_query);
    EXPECT_EQ(res.status, status) << path_and_query << ": " << res.body;
    return json::parse(res.body, nullptr, false);
  }
  // Replaces the whole file, bypassing the recording code: entries get no device stamp and keep
  // the order given here, so list them newest first as the recorder would.
  void write_local(const json& list) {
    std::filesystem::create_directories(deploy_history_file(deploy_data()).parent_path());
    testing_support::write_file(deploy_history_file(deploy_data()), list.dump(2));
  }
  // Throws when the file does not hold JSON, which fails the test. Use it only once something has
  // written the history.
  json local() { return json::parse(testing_support::read_file(deploy_history_file(deploy_data()))); }
  // Must name the folder that Paths::under(tmp_) gives the services, otherwise the tests would
  // seed and inspect a file the routes never touch.
  std::filesystem::path deploy_data() const { return tmp_ / "deploy_data"; }

  // Declared before services_, whose initialiser uses its path. Members are destroyed in reverse
  // order, so the folder also outlives the services.
  TempDir tmp_;
  http::App app_;
  // No TESSARYN_MODE; SSH sessions that trust the keys of <tmp>/ssh/known_hosts.
  Services services_{
      json::object(),
      Host{.paths = Paths::under(tmp_.path()), .ssh = {.known_hosts = tmp_ / "ssh/known_hosts"}}.with_key(kSecretsKey),
      env_testing::settings_under(tmp_.path())};
};

TEST_F(DeployHistoryTest, LocalFileKeepsTheNewest200AndTheRoutePagesIt) {
  // The bound is inclusive: 201 records, j0 to j200, one more than the file keeps.
  for (int i = 0; i <= 200; ++i) {
    // Odd numbers belong to p1: j1, j3 up to j199, which makes the 100 entries the project filter
    // must count below.
    json e = entry("j" + std::to_string(i), "2024-01-01T00:00:00", i % 2 ? json("p1") : json(nullptr));
    // Without credentials and a root nothing goes to a server. Only the last record has an
    // organisation, so the tenant checks below have one entry to tell apart.
    json stamped =
        record_deploy_history(services_.deploy.history(), e, services_.remote, std::nullopt, std::nullopt,
                              i == 200 ? tenant::TenantTesting::organisation("org-a") : tenant::Tenant::local());
    ASSERT_EQ(stamped["device"], device::device_name());
    ASSERT_FALSE(stamped.contains("org_id")) << "the organisation goes to the local file only";
  }
  json saved = local();
  ASSERT_EQ(saved.size(), 200u);
  EXPECT_EQ(saved.front()["job_id"], "j200");
  EXPECT_EQ(saved.front()["org_id"], "org-a");
  // Index k of the saved list holds j(200-k), so index 199 is j1 and j0 is gone.
  EXPECT_EQ(saved.back()["job_id"], "j1") << "the oldest entry dropped off";
  EXPECT_FALSE(saved[1].contains("org_id"));
  EXPECT_EQ(services_.deploy.history().for_tenant(tenant::TenantTesting::organisation("org-a")).size(), 1u);
  // The local tenant sees the whole file, the organisation's entry included, while the
  // organisation sees just its own.
  EXPECT_EQ(services_.deploy.history().for_tenant(tenant::Tenant::local()).size(), 200u);

  json body = get_json("/history");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["total"], 200);
  // Without a limit a page holds 50 entries. The total counts what matched before paging.
  EXPECT_EQ(body["history"].size(), 50u);
  EXPECT_EQ(body["history"][0]["job_id"], "j200");
  EXPECT_FALSE(body["remote_history_available"]);
  // Offset 198 leaves two of the 200 entries, so a limit of 3 is cut short at the end of the list
  // instead of failing.
  body = get_json("/history?limit=3&offset=198");
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"j2", "j1"}));
  // Zero is a valid limit and must answer an empty array, not null.
  EXPECT_EQ(get_json("/history?limit=0")["history"], json::array());
  // The project id is trimmed before matching. A limit of 1000 is the highest accepted; 1001 is
  // refused below.
  EXPECT_EQ(get_json("/history?app_project_id=%20p1%20&limit=1000")["total"], 100);

  // Each query breaks one parameter: just past either end of the limit, a negative offset, text
  // for a number, and an unknown word for a boolean.
  for (const char* bad : {"limit=1001", "limit=-1", "offset=-1", "limit=x", "include_remote=maybe"}) {
    http::Response res = call("GET", std::string("/history?") + bad);
    EXPECT_EQ(res.status, 422) << bad << ": " << res.body;
  }
}

TEST_F(DeployHistoryTest, ClearingByProjectKeepsTheOthers) {
  write_local(
      json::array({entry("a", "4", "p1"), entry("b", "3", "p2"), entry("c", "2", nullptr), entry("d", "1", "p1")}));
  http::Response res = call("DELETE", "/history?app_project_id=p1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body),
            (json{{"status", "ok"}, {"message", "Removed 2 deploy record(s) for this project."}, {"removed", 2}}));
  // The entry without a project stays too, and the survivors keep their order.
  EXPECT_EQ(job_ids(local()), (std::vector<std::string>{"b", "c"}));

  // Without a project the answer carries no count, and the file stays behind as an empty array.
  res = call("DELETE", "/history");
  EXPECT_EQ(json::parse(res.body), (json{{"status", "ok"}, {"message", "Deploy history cleared"}}));
  EXPECT_EQ(local(), json::array());

  // A file that cannot be written: a fixed text, nothing of the library's.
  std::filesystem::remove_all(deploy_history_file(deploy_data()).parent_path());
  // A plain file in the folder's place makes the write fail even for root, which removed
  // permissions would not.
  testing_support::write_file(deploy_history_file(deploy_data()).parent_path(), "not a folder");
  res = call("DELETE", "/history?app_project_id=p1");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"status", "error"}, {"error", "Could not write the deploy history."}}));
}

// Covers a history cut off in the middle of an entry: reading it must not fail, and recording must
// not destroy the bytes that were there.
TEST_F(DeployHistoryTest, ADamagedFileIsKeptAsideBeforeTheNextRecord) {
  std::filesystem::create_directories(deploy_history_file(deploy_data()).parent_path());
  testing_support::write_file(deploy_history_file(deploy_data()), "[{\"job_id\": ");
  EXPECT_EQ(get_json("/history")["total"], 0);
  services_.deploy.history().save(entry("new", "1"), tenant::Tenant::local());
  // The new file starts from nothing; no part of the damaged text is carried over.
  EXPECT_EQ(job_ids(local()), (std::vector<std::string>{"new"}));
  std::vector<std::string> aside;
  for (const auto& f : std::filesystem::directory_iterator(deploy_history_file(deploy_data()).parent_path())) {
    std::string name = f.path().filename().string();
    // The text after this prefix is not known here, so the folder is searched instead of opening
    // one fixed name.
    if (name.rfind("deploy-history.json.unreadable-", 0) == 0) {
      aside.push_back(name);
      EXPECT_EQ(testing_support::read_file(f.path()), "[{\"job_id\": ");
    }
  }
  // Exactly one copy: the earlier read and the save together must not leave two.
  EXPECT_EQ(aside.size(), 1u);
}

TEST_F(DeployHistoryTest, AnsweredEntriesAreMasked) {
  // Two kinds of secret: a login inside a URL within free text, found by its shape, and a whole
  // value under a telling key.
  json e = entry("m", "1", "p1");
  e["error"] = "connect postgresql://u:pw-9931@db/x failed";
  e["api_token"] = "tok-abc-123";
  write_local(json::array({e}));
  http::Response res = call("GET", "/history");
  // Searches the raw body, so a secret leaking through any field fails the test, not just through
  // the two seeded ones.
  EXPECT_EQ(res.body.find("pw-9931"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("tok-abc-123"), std::string::npos) << res.body;
  json shown = json::parse(res.body)["history"][0];
  EXPECT_NE(shown["error"].get<std::string>().find("***:***@"), std::string::npos) << shown;
  EXPECT_EQ(shown["api_token"], "***REDACTED***");
  EXPECT_EQ(shown["job_id"], "m");
}

// Against the target host: the shared file, the merge and the rollback archives.
class DeployHistoryTargetTest : public DeployHistoryTest {
 protected:
  // GTEST_SKIP returns at once, so nothing below is built where the host cannot run. The
  // known_hosts line comes from the running host and must be written before the first SSH session,
  // or the host key would not be trusted.
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    DeployHistoryTest::SetUp();
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    std::filesystem::create_directories(tmp_ / "ssh");
    testing_support::write_file(tmp_ / "ssh/known_hosts", target_->known_hosts_line());
  }
  void TearDown() override {
    // The network scope was built from *target_, so it goes first. After a skip both pointers are
    // null and the resets do nothing.
    net_.reset();
    target_.reset();
  }
  remote::SSHCredentials creds() const { return remote::testing::target_credentials(*target_, target_->login_user()); }
  // Also called with a password alone, to spoil the login of an id saved earlier in the test.
  void save_connection(const std::string& id, json record) {
    services_.connections.save_from_api(json{{id, std::move(record)}}, tenant::Tenant::local());
  }
  // The target's login user, saved as "conn_t".
  void save_login_connection() {
    save_connection("conn_t", {{"host", target_->host()},
                               {"port", target_->port()},
                               {"username", target_->login_user().name},
                               {"password", target_->login_user().password}});
  }
  // Overwrites the project file, so a second call drops the first project. The root is stored
  // untrimmed, which lets a test pass one with spaces and a trailing slash.
  void register_project(const std::string& id, const std::string& server_id, const std::string& root) {
    testing_support::write_file(
        tmp_ / "deploy_data/mcp_projects.json",
        json::array({json{{"id", id}, {"serverId", server_id}, {"deployConfig", {{"remoteAppRoot", root}}}}}).dump(2));
  }
  // Reads the target's file directly from this machine, not over SSH, so the check does not depend
  // on the code under test.
  std::string server_file(const std::string& root) {
    return testing_support::read_file(target_->path(root + "/.tessaryn-deploy-history.jsonl"));
  }

  // Pointers, because the host may only be created once SetUp has found it available.
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
};

TEST_F(DeployHistoryTargetTest, ServerLineIsOneCompactLineByteExactWithoutTheOrganisation) {
  json e = entry("job-1", "2024-05-01T10:00:00.000000", "p1");
  // Quotes, command substitutions, a line break and a non-ASCII letter: each would change the
  // stored line if the shell interpreted the text or the JSON were not escaped.
  e["user_note"] = "say \"hi\" $(id) `whoami`\nsecond line 'q' é";
  // The application root is made when missing, in a folder the login user may write.
  ASSERT_EQ(target_->exec("mkdir -p /srv/deploys && chown " + target_->login_user().name + " /srv/deploys"), 0);
  // This root ends in a slash and the next call's does not. Both must append to the same file.
  json stamped = record_deploy_history(services_.deploy.history(), e, services_.remote, creds(), "/srv/deploys/app/",
                                       tenant::TenantTesting::organisation("org-a"));
  json second = record_deploy_history(services_.deploy.history(), entry("job-2", "2024-05-02T10:00:00.000000"),
                                      services_.remote, creds(), "/srv/deploys/app", tenant::Tenant::local());

  // Built from the returned entries because recording adds the device, which entry() does not
  // know.
  std::string expected = stamped.dump() + "\n" + second.dump() + "\n";
  EXPECT_EQ(server_file("/srv/deploys/app"), expected);
  EXPECT_EQ(expected.find("org_id"), std::string::npos);
  // In the raw string \n is a backslash and an n: the line break stays escaped, so one record
  // stays one line. The é is expected as plain UTF-8.
  EXPECT_NE(expected.find(R"("user_note":"say \"hi\" $(id) `whoami`\nsecond line 'q' é")"), std::string::npos)
      << expected;
  // Index 1 is job-1, since job-2 was recorded later and stands in front.
  EXPECT_EQ(local()[1]["org_id"], "org-a");
  // The login user appended; nothing ran as root.
  std::string owner;
  target_->exec("stat -c %U /srv/deploys/app/.tessaryn-deploy-history.jsonl", &owner);
  EXPECT_EQ(owner, target_->login_user().name + "\n");

  // A root the login user may not write: a warning, no sudo, the local record still saved.
  record_deploy_history(services_.deploy.history(), entry("job-3", "2024-05-03T10:00:00.000000"), services_.remote,
                        creds(), "/opt/app", tenant::Tenant::local());
  // The root was not created either, so the failed append left no trace on the server.
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/app")));
  EXPECT_EQ(local()[0]["job_id"], "job-3");
}

TEST_F(DeployHistoryTargetTest, LocalListingMergesTheServersLines) {
  save_login_connection();
  // The spaces and the trailing slash must be removed for the lookup to find /srv/app.
  register_project("p1", "conn_t", " /srv/app/ ");
  write_local(json::array({entry("local-new", "2024-03-01T00:00:00", "p1"), entry("other", "2024-02-15T00:00:00", "p2"),
                           entry("local-old", "2024-01-01T00:00:00", "p1")}));

  // Reached, but no shared file yet.
  json body = get_json("/history?app_project_id=p1");
  // A missing file still counts as available: the flag tells whether the server could be read, not
  // whether it held entries.
  EXPECT_TRUE(body["remote_history_available"]);
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"local-new", "local-old"}));

  // Belongs to p9 yet is expected in p1's listing below: server lines are taken by application
  // root, not filtered by their project id.
  json dup = entry("remote-a", "2024-02-01T00:00:00", "p9");
  dup["device"] = "first";
  json dup2 = dup;
  dup2["device"] = "second";
  // Same job as a local entry but dated 2030, so it would head the list if the server's line won.
  json again = entry("local-new", "2030-01-01T00:00:00", "p1");
  // Mixes good lines with text, an array, an empty line and a record without a job_id, all to be
  // skipped. That last one is dated 2099, so it would come first if kept. remote-b has no finish
  // time and must be placed by its start.
  std::string lines = dup.dump() + "\nnot json at all\n[1,2,3]\n\n" + again.dump() + "\n" + dup2.dump() + "\n" +
                      json{{"job_id", "remote-b"}, {"started_at", "2024-04-01T00:00:00"}}.dump() + "\n" +
                      json{{"status", "completed"}, {"finished_at", "2099-01-01"}}.dump() + "\n";
  // A hostile server's line nested 300,000 deep is skipped like any line that does not read.
  ASSERT_EQ(
      target_->exec("mkdir -p /srv/app && cat > /srv/app/.tessaryn-deploy-history.jsonl <<'EOF'\n" + lines +
                    "EOF\n{ printf '{\"job_id\":\"deep\",\"x\":'; head -c 300000 /dev/zero | tr '\\0' '['; echo; } "
                    ">> /srv/app/.tessaryn-deploy-history.jsonl\nchown -R " +
                    target_->login_user().name + " /srv/app"),
      0);

  body = get_json("/history?app_project_id=p1");
  EXPECT_TRUE(body["remote_history_available"]);
  // Two local p1 entries plus remote-a and remote-b. The p2 entry is filtered out and the repeated
  // jobs count once.
  EXPECT_EQ(body["total"], 4);
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"remote-b", "local-new", "remote-a", "local-old"}));
  EXPECT_EQ(body["history"][1]["finished_at"], "2024-03-01T00:00:00") << "the local entry of a job wins";
  EXPECT_EQ(body["history"][2]["device"], "first") << "the first of several server lines of one job wins";

  // Paging comes after merging and sorting: positions 1 and 2 of the four merged entries, with the
  // total unchanged.
  body = get_json("/history?app_project_id=p1&limit=2&offset=1");
  EXPECT_EQ(body["total"], 4);
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"local-new", "remote-a"}));
  body = get_json("/history?app_project_id=p1&include_remote=false");
  EXPECT_FALSE(body["remote_history_available"]);
  EXPECT_EQ(body["total"], 2);
  // No project: nothing is read from a server.
  EXPECT_FALSE(get_json("/history")["remote_history_available"]);

  // A login the server refuses.
  save_connection("conn_t", {{"password", "wrong-password"}});
  // The request still answers 200 with the two local entries; a failed server read only clears the
  // flag.
  body = get_json("/history?app_project_id=p1");
  EXPECT_FALSE(body["remote_history_available"]);
  EXPECT_EQ(body["total"], 2);
}

TEST_F(DeployHistoryTargetTest, ASilentServerIsUnreachableWithinNineSeconds) {
  testing_support::SilentListener silent;
  // The port belongs to a listener on this machine, not to the target host, so the SSH read has
  // nothing to go on until its time limit ends it.
  save_connection("conn_s", {{"host", "127.0.0.1"},
                             {"port", silent.port()},
                             {"username", target_->login_user().name},
                             {"password", target_->login_user().password}});
  register_project("p1", "conn_s", "/srv/app");
  write_local(json::array({entry("local", "2024-03-01T00:00:00", "p1")}));
  // A steady clock, so a change of the system time cannot distort the measured wait.
  auto start = std::chrono::steady_clock::now();
  json body = get_json("/history?app_project_id=p1");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 9s);
  EXPECT_GE(took, 7s) << "answered before the limit: the read did not wait for the server";
  EXPECT_FALSE(body["remote_history_available"]);
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"local"}));
}

TEST_F(DeployHistoryTargetTest, RollbackArchivesNewestFirstThroughSudo) {
  // The folders have mode 700, so the listing needs sudo. One name contains a space to test the
  // parsing, and other.tar.gz lacks the tessaryn-code- prefix and must be left out. printf adds no
  // newline, so the sizes are exactly 5 and 1 bytes.
  ASSERT_EQ(target_->exec("d=/opt/inst/.tessaryn-rollback; mkdir -p $d && chmod 700 /opt/inst $d && "
                          "printf 12345 > \"$d/tessaryn-code-a b.tar.gz\" && touch -d '2024-06-02 10:00:00Z' "
                          "\"$d/tessaryn-code-a b.tar.gz\" && printf 1 > $d/tessaryn-code-old.tar.gz && "
                          "touch -d '2023-01-01 00:00:00Z' $d/tessaryn-code-old.tar.gz && printf 1 > $d/other.tar.gz"),
            0);
  // The install folder needs the same trimming as a project's root before .tessaryn-rollback is
  // appended to it.
  save_connection("conn_r", {{"host", target_->host()},
                             {"port", target_->port()},
                             {"username", target_->sudo_user().name},
                             {"password", target_->sudo_user().password},
                             {"install_dir", " /opt/inst/ "}});
  json body = get_json("/connections/conn_r/rollbacks");
  EXPECT_EQ(body,
            (json{{"status", "ok"},
                  {"rollbacks",
                   {{{"filename", "tessaryn-code-a b.tar.gz"}, {"size", 5}, {"date", "2024-06-02T10:00:00Z"}},
                    {{"filename", "tessaryn-code-old.tar.gz"}, {"size", 1}, {"date", "2023-01-01T00:00:00Z"}}}}}));

  // The default folder holds nothing here: an empty list.
  save_connection("conn_e", {{"host", target_->host()},
                             {"port", target_->port()},
                             {"username", target_->nopasswd_user().name},
                             {"password", target_->nopasswd_user().password}});
  EXPECT_EQ(get_json("/connections/conn_e/rollbacks"), (json{{"status", "ok"}, {"rollbacks", json::array()}}));

  http::Response res = call("GET", "/connections/nope/rollbacks");
  EXPECT_EQ(res.status, 404);
  // Compared as text, so the order of the keys is fixed as well.
  EXPECT_EQ(res.body, R"({"status":"error","error":"Connection not found"})");

  // A login the server refuses: a fixed text, not the SSH layer's.
  save_connection("conn_r", {{"password", "wrong-password"}});
  res = call("GET", "/connections/conn_r/rollbacks");
  // Unlike the history route, which falls back to its local entries, this one has nothing else to
  // show and answers an error.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"status", "error"}, {"error", "Could not list the rollback archives."}}));
}

// Self-host mode, through the built backend: every organisation sees its own entries, and no
// server's shared history is merged, even for a project whose server holds one.
TEST_F(DeployHistoryTargetTest, SelfHostScopesByOrganisationAndNeverMerges) {
  // Saved for the local tenant, without an organisation, which is why organisation A gets a 404
  // for it later.
  save_login_connection();
  register_project("p1", "conn_t", "/srv/app");
  // Dated 2030 so that it would lead the list if it were merged. The chmod lets the login user
  // read it, so its absence cannot come from a permission error.
  ASSERT_EQ(target_->exec("mkdir -p /srv/app && echo '" + entry("remote", "2030-01-01", "p1").dump() +
                          "' > /srv/app/.tessaryn-deploy-history.jsonl && chmod -R a+rX /srv/app"),
            0);

  TempDir settings;
  testing_support::BackendOptions o;
  o.config_yaml =
      "platform:\n  timezone: UTC\ndatabase:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
      "auth:\n  secret_key: \"history-test-signing-key-0123456789\"\n  algorithm: HS256\n";
  // The backend shares this fixture's deploy data, so write_local and local() act on its live
  // file. With the same key and known_hosts a server read could succeed, which makes the missing
  // remote entry meaningful.
  o.env = {{"TESSARYN_MODE", "self-host"},
           {"TESSARYN_SETTINGS_DIR", settings.path().string()},
           {"TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").string()},
           {lockwyn::kKeyEnvVar, kSecretsKey},
           {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "ssh/known_hosts").string()}};
  testing_support::Backend b(o);
  auto c = b.client();
  std::string token_a = testing_support::sign_up_and_sign_in(b, "a@x.io");
  std::string token_b = testing_support::sign_up_and_sign_in(b, "b@x.io");
  std::string db = (b.dir() / "data/tessaryn.db").string();
  // The ids are generated at sign-up, so they are read from the backend's database. The trim
  // removes the newline sqlite3 prints.
  auto org_of = [&](const std::string& email) {
    return str::trim(testing_support::run_shell("sqlite3 '" + db +
                                                "' \"SELECT m.org_id FROM users u JOIN organization_members m ON "
                                                "m.user_id = u.id WHERE u.email = '" +
                                                email + "'\"")
                         .out);
  };
  std::string org_a = org_of("a@x.io"), org_b = org_of("b@x.io");
  // Entries stamped with an empty or shared id could not show that the organisations are kept
  // apart.
  ASSERT_FALSE(org_a.empty());
  ASSERT_NE(org_a, org_b);

  json a1 = entry("a1", "2024-02-01", "p1"), a2 = entry("a2", "2024-01-01", "p2"), b1 = entry("b1", "2024-03-01", "p1");
  a1["org_id"] = org_a;
  a2["org_id"] = org_a;
  b1["org_id"] = org_b;
  json ownerless = entry("ownerless", "2024-04-01", "p1");  // written before the instance had organisations
  write_local(json::array({ownerless, b1, a1, a2}));

  // An empty token sends no Authorization header. A request without an answer gives status 0 and a
  // null body, so the later comparisons fail instead of crashing.
  auto get = [&](const std::string& path, const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c->Get(path, h);
    EXPECT_TRUE(r) << path;
    return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
  };
  auto [status, body] = get("/api/deploy/history?app_project_id=p1", token_a);
  EXPECT_EQ(status, 200) << body;
  // Three entries belong to p1, but b1 is B's and the ownerless one is nobody's. a2 is A's own but
  // belongs to p2.
  EXPECT_EQ(job_ids(body["history"]), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(body["total"], 1);
  EXPECT_FALSE(body["remote_history_available"]);
  EXPECT_EQ(job_ids(get("/api/deploy/history", token_b).second["history"]), (std::vector<std::string>{"b1"}));
  auto anonymous = get("/api/deploy/history", "");
  EXPECT_EQ(anonymous.first, 401);
  EXPECT_EQ(anonymous.second["error"], "Sign in required.");
  // Another organisation's saved connection is unknown here.
  EXPECT_EQ(get("/api/deploy/connections/conn_t/rollbacks", token_a).first, 404);

  // B clears its own project entries only.
  auto del = c->Delete("/api/deploy/history?app_project_id=p1", {{"Authorization", "Bearer " + token_b}});
  ASSERT_TRUE(del);
  // One removed although three entries carry p1: the project filter applies within B's own
  // entries.
  EXPECT_EQ(json::parse(del->body)["removed"], 1);
  EXPECT_EQ(job_ids(local()), (std::vector<std::string>{"ownerless", "a1", "a2"}));
  // Clearing all of B's history leaves A's and the ownerless entry.
  del = c->Delete("/api/deploy/history", {{"Authorization", "Bearer " + token_b}});
  ASSERT_TRUE(del);
  // B has no entries left by now, so clearing without a project must leave the file's list as it
  // was, not empty it as it does for the local tenant.
  EXPECT_EQ(job_ids(local()), (std::vector<std::string>{"ownerless", "a1", "a2"}));
}

}  // namespace
}  // namespace zom::deploy
