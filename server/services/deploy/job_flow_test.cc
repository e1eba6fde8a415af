// The deploy job flow from outside: the built backend started inside the target host's network (sshd,
// the service manager and Caddy there), the framework fixture in a Git working copy whose origin is a
// bare repository made here, a stand-in VEK node, and the outcome events read from /api/events/stream.
// Full deploys take seconds each: every test checks many facts per deploy.
#include "services/deploy/job_flow.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "base/tenant_testing.h"
#include "features/deploy_triggers/webhook_signing_testing.h"
#include "services/deploy/history.h"
#include "services/deploy/target_lock.h"
#include "services/events/event_bus.h"
#include "services/jobs/deploy_progress.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "services/services.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/event_queue.h"
#include "support/json_caller.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::NetworkScope;
using testing_support::SseClient;
using testing_support::TargetHost;
using testing_support::TempDir;
using vek::testing::VekStandIn;

const char* kSecretsKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
const char* kIdentity = "git -c user.name=Dev -c user.email=dev@example.test";

fs::path fixture_dir() { return testing_support::fixture_path("framework_app"); }

std::string sh(const std::string& line) {
  auto r = testing_support::run_shell("set -e; " + line + " 2>&1");
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  return str::trim(r.out);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool is_done(const json& record) {
  std::string st = record.value("status", "");
  return st == "completed" || st == "error";
}

// Everything a test needs around the backend: the target, the project's Git origin and working copy, a
// saved connection, and the local state folders the backend is given.
class DeployFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory(fixture_dir())) GTEST_SKIP() << "no fixture at " << fixture_dir();
    if (!testing_support::find_program("git")) GTEST_SKIP() << "git is not installed";
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    target_->start_web_server("caddy");

    std::string known = target_->known_hosts_line();
    fs::create_directories(tmp_ / "ssh");
    testing_support::write_file(tmp_ / "ssh/known_hosts",
                                known + str::replace_all(known, "[127.0.0.1]", "[localhost]"));
    // The backend under test reads them from its deploy-data folder, sealed with the key it is handed.
    remote::testing::save_target_connection(
        remote::SavedConnections(tmp_ / "deploy_data", lockwyn::Keyring::with_key(kSecretsKey)), *target_);

    // origin.git: main with the fixture, feature/login one commit further; the project is a clone on main.
    fs::path seed = tmp_ / "seed";
    sh("git init -q --bare -b main " + q(origin_) + " && git init -q -b main " + q(seed));
    fs::copy(fixture_dir(), seed, fs::copy_options::recursive);
    sh("cd " + q(seed) + " && git add -A && " + kIdentity + " commit -qm fixture && git remote add origin " +
       q(origin_) + " && git push -q origin main && git checkout -qb feature/login && echo in > login.txt && " +
       "git add login.txt && " + kIdentity + " commit -qm login && git push -q origin feature/login");
    sh("git clone -q -b main " + q(origin_) + " " + q(project_));
  }

  void TearDown() override {
    backend_.reset();
    net_.reset();
    target_.reset();
  }

  void start_backend(const std::string& vek_url, std::map<std::string, std::optional<std::string>> extra = {}) {
    testing_support::BackendOptions o;
    o.env = {{"TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").string()},
             {lockwyn::kKeyEnvVar, kSecretsKey},
             {"TESSARYN_LOG_DIR", (tmp_ / "logs").string()},
             {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "ssh/known_hosts").string()},
             {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
             {"TESSARYN_ALLOWED_PROJECT_ROOTS", tmp_.path().string()},
             {"TESSARYN_MODE", std::nullopt},
             {"VEK_BASE_URL", vek_url}};
    for (auto& [k, v] : extra) o.env[k] = v;
    backend_ = std::make_unique<testing_support::Backend>(o);
    caller_ = JsonCaller{backend_.get(), testing_support::sign_up_and_sign_in(*backend_, "owner@example.test")};
  }
  std::string closed_vek() { return "http://127.0.0.1:" + std::to_string(testing_support::free_port()); }

  // The project records the backend reads.
  void save_projects(const json& projects) const {
    testing_support::write_file(tmp_ / "deploy_data/mcp_projects.json", projects.dump(2));
  }
  // The fixture as the project "shop" on the saved connection to the target.
  json shop_record(const std::string& id) const {
    return json{{"id", id},
                {"slug", "shop"},
                {"name", "Shop"},
                {"serverId", "conn_t"},
                {"domain", "shop.example.test"},
                {"projectFolder", project_.string()}};
  }

  // A start body for the fixture on the target through the saved connection.
  json body(const std::string& root = "/opt/app") const {
    return json{{"host", "localhost"},
                {"port", target_->port()},
                {"username", target_->sudo_user().name},
                {"connection_id", "conn_t"},
                {"project_folder", project_.string()},
                {"remote_app_root", root},
                {"web_root", "/var/www/app"},
                {"service_name", "zom-app"},
                {"domain", "app.example.test"},
                {"namespace", "App"},
                {"zom_port", 8021},
                {"app_project_id", "p1"}};
  }

  JsonAnswer start(const json& b) const { return caller_.post("/api/deploy/start", b); }

  json wait_done(const std::string& job_id, std::chrono::seconds limit = 300s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json record;
    while (std::chrono::steady_clock::now() < deadline) {
      record = caller_.get("/api/deploy/progress/" + job_id).body;
      if (is_done(record)) return record;
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "job " << job_id << " did not end: " << record.dump(2);
    return record;
  }

  json local_history() const {
    fs::path f = tmp_ / "deploy_data/history/deploy-history.json";
    if (!fs::exists(f)) return json::array();
    return json::parse(testing_support::read_file(f));
  }
  // The local history once it holds `job_id`'s entry: the entry is written just after the job's
  // record ends, so a reader that saw the end may come first.
  json history_with(const std::string& job_id) const {
    json h;
    for (int i = 0; i < 100; ++i) {
      h = local_history();
      for (const auto& e : h)
        if (e.value("job_id", "") == job_id) return h;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no history entry for " << job_id << ": " << h.dump(2);
    return h;
  }
  std::string zomwell_log() const { return testing_support::read_file(tmp_ / "logs/zomwell.log"); }
  bool logged(const std::string& text) const { return zomwell_log().find(text) != std::string::npos; }

  // The next deploy:lifecycle frame, or none within `wait`.
  static std::optional<json> next_event(SseClient& sse, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto text = sse.next(left);
      if (!text) return std::nullopt;
      json frame = json::parse(*text, nullptr, false);
      if (frame.is_object() && frame.value("topic", "") == "deploy:lifecycle") return frame;
    }
    return std::nullopt;
  }
  std::unique_ptr<SseClient> events() const {
    auto sse =
        std::make_unique<SseClient>(backend_->port(), "/api/events/stream?topics=deploy:lifecycle", caller_.token);
    EXPECT_EQ(sse->status(), 200);
    return sse;
  }

  std::string target_sh(const std::string& script) const {
    std::string out;
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }

  TempDir tmp_;
  fs::path origin_ = tmp_ / "origin.git";
  fs::path project_ = tmp_ / "projects/app";
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<testing_support::Backend> backend_;
  JsonCaller caller_;
};

// A start of the fixture with the VEK node absent: answered at once, the job completes, the folder
// keeps a snapshot commit that the history names, one deploy_success event. A second start for the
// same target (host in other case and blanks, root with trailing slashes) is refused while it runs;
// once it ended a start passes again. No SSH password anywhere outside the connection store.
TEST_F(DeployFlowTest, StartDeploysTheFixtureOnceAndTheTargetIsLockedMeanwhile) {
  start_backend(closed_vek());
  auto sse = events();
  testing_support::write_file(project_ / "NOTES.md", "uncommitted work\n");

  auto t0 = std::chrono::steady_clock::now();
  JsonAnswer a = start(body());
  auto answered = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["status"], "started");
  std::string job = a.body["job_id"];
  EXPECT_EQ(a.body, (json{{"status", "started"}, {"job_id", job}}));
  EXPECT_LT(answered, 3s) << "a start answers after the gate, the lock and the record";
  EXPECT_TRUE(logged("VEK deploy policy warnings: VEK unavailable — deploy policy not enforced"));

  // Check 2: the same target while the job runs.
  json second = body("/opt/app//");
  second["host"] = " LOCALHOST ";
  JsonAnswer busy = start(second);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, (json{{"status", "error"},
                             {"error",
                              "A deployment is already in progress for /opt/app// on  LOCALHOST . Wait for it "
                              "to finish before starting another."}}));
  EXPECT_EQ(caller_.get("/api/deploy/active").body["job_id"], job) << "the refused start made no job";

  json done = wait_done(job);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["deployment_url"], "https://app.example.test");
  EXPECT_EQ(done["namespace"], "App");
  EXPECT_EQ(done["app_project_id"], "p1");
  EXPECT_EQ(done["triggered_by_user"], "owner");
  EXPECT_EQ(done["effective_version"], nullptr);

  std::string subject = sh("cd " + q(project_) + " && git log -1 --format=%s");
  EXPECT_TRUE(std::regex_match(subject, std::regex("Deploy snapshot — \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC")))
      << subject;
  std::string snapshot = sh("cd " + q(project_) + " && git log -1 --format=%h");
  json history = history_with(job);
  ASSERT_EQ(history.size(), 1u);
  json entry = history[0];
  EXPECT_EQ(entry["job_id"], job);
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_EQ(entry["local_snapshot_commit"], snapshot);
  EXPECT_EQ(entry["commit_hash"], sh("cd " + q(project_) + " && git log -1 --skip=1 --format=%h")) << entry;
  EXPECT_EQ(entry["branch"], "main");
  EXPECT_EQ(entry["repo_url"], origin_.string());
  EXPECT_EQ(entry["deployment_url"], "https://app.example.test");
  EXPECT_EQ(entry["rebuild_frontend"], true);
  EXPECT_TRUE(entry.contains("health_check_failed"));
  EXPECT_EQ(entry["app_project_id"], "p1");

  auto event = next_event(*sse, 10s);
  ASSERT_TRUE(event);
  std::vector<std::string> keys;
  for (auto it = event->begin(); it != event->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "event", "job_id", "project_id", "project_name", "domain",
                                            "triggered_by", "version", "error", "timestamp"}));
  EXPECT_EQ((*event)["event"], "deploy_success");
  EXPECT_EQ((*event)["job_id"], job);
  EXPECT_EQ((*event)["project_id"], "p1");
  EXPECT_EQ((*event)["project_name"], "App");
  EXPECT_EQ((*event)["domain"], "app.example.test");
  EXPECT_EQ((*event)["triggered_by"], "owner");
  EXPECT_EQ((*event)["error"], nullptr);
  EXPECT_EQ((*event)["version"], done["effective_version"]);
  EXPECT_TRUE(
      std::regex_match((*event)["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Once it ended the same target takes a start again: here a static site, which no engine deploys
  // (no history, no event), with the password in the request instead of the saved connection.
  fs::path site = tmp_ / "projects/site";
  testing_support::write_file(site / "index.html", "<p>static</p>");
  json again = second;
  again["project_folder"] = site.string();
  again.erase("connection_id");
  again["password"] = target_->sudo_user().password;
  a = start(again);
  ASSERT_EQ(a.status, 200) << a.raw;
  json ended = wait_done(a.body["job_id"], 60s);
  EXPECT_EQ(ended["status"], "error");
  EXPECT_EQ(ended["error"], "Deployment for 'static' not yet implemented");
  EXPECT_FALSE(next_event(*sse, 2s)) << "one event per deploy, none for an unsupported type";
  EXPECT_EQ(local_history().size(), 1u);

  // Check 9: the SSH password is in no log, record, history, event or state file.
  const std::string password = target_->sudo_user().password;
  std::string everything = zomwell_log() + backend_->log() + done.dump() + ended.dump() + event->dump();
  for (const auto& f : fs::recursive_directory_iterator(tmp_ / "deploy_data"))
    if (f.is_regular_file()) everything += testing_support::read_file(f.path());
  EXPECT_EQ(everything.find(password), std::string::npos);
}

// The VEK gate on POST /start and /start-by-slug: a policy that requires verification of a commit whose
// evidence is not accepted refuses (no job, the target stays free); a node that hangs lets the start
// through within the gate's time limit.
TEST_F(DeployFlowTest, GateRefusesWithoutAcceptedEvidenceAndAHangingNodeAllows) {
  VekStandIn node;
  node.set_path_answer(
      "/v1/resolve-policy", 200,
      json{{"policy", {{"projectId", "vek-p1"}, {"deployment", {{"requireKestromVerification", "required"}}}}}}.dump());
  std::string commit = sh("cd " + q(project_) + " && git log -1 --format=%h");
  node.set_path_answer("/v1/verified-change/" + commit, 200, R"({"accepted":false})");
  start_backend(node.url());

  JsonAnswer a = start(body());
  ASSERT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body["status"], "blocked");
  EXPECT_EQ(a.body["error"], "Deployment blocked: project policy requires Kestrom verification evidence");
  EXPECT_EQ(a.body.begin().key(), "status");
  json policy = a.body["vek_policy"];
  EXPECT_EQ(policy["allowed"], false);
  EXPECT_EQ(policy["mode"], "required");
  EXPECT_EQ(policy["verified"], (json{{"accepted", false}}));
  EXPECT_EQ(policy["policy"]["projectId"], "vek-p1");
  bool asked_for_commit = false;
  for (const auto& r : node.requests())
    asked_for_commit = asked_for_commit || r.path == "/v1/verified-change/" + commit;
  EXPECT_TRUE(asked_for_commit) << "the gate gets the folder's last commit";
  EXPECT_EQ(caller_.get("/api/deploy/active").body, (json{{"status", "ok"}, {"active", false}}));

  // /start-by-slug answers the same refusal with 200.
  save_projects(json::array({shop_record("p1")}));
  JsonAnswer by_slug = caller_.post("/api/deploy/start-by-slug", json{{"slug", "SHOP"}});
  EXPECT_EQ(by_slug.status, 200) << by_slug.raw;
  EXPECT_EQ(by_slug.body["status"], "blocked") << "the in-process start has no commit here: refused as well";

  // A node that accepts and never answers: the start goes on once the gate's request timed out.
  node.set_mode(VekStandIn::Mode::Hang);
  fs::path site = tmp_ / "projects/flask";
  testing_support::write_file(site / "app.py", "");
  testing_support::write_file(site / "requirements.txt", "flask\n");
  json b = body();
  b["project_folder"] = site.string();
  auto t0 = std::chrono::steady_clock::now();
  a = start(b);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  ASSERT_EQ(a.status, 200) << a.raw;
  json ended = wait_done(a.body["job_id"], 60s);
  EXPECT_EQ(ended["error"], "Deployment for 'flask' not yet implemented");
  EXPECT_TRUE(logged("VEK deploy policy warnings: VEK unavailable — deploy policy not enforced"));
  EXPECT_TRUE(local_history().empty());
  node.release();
}

// Check 4: a git-source deploy of a branch only origin has, as a preview on a domain with a port. A
// dirty working tree is refused first, leaving no history, no event and nothing on the target.
TEST_F(DeployFlowTest, BranchPreviewDeployFromTheOriginAndTheDirtyTreeRefusal) {
  // The server's working copy that git-source mode settles the version from.
  target_sh(
      "mkdir -p /opt/projects/app && cd /opt/projects/app && git init -q -b main && echo 1.4.0 > VERSION && "
      "git add VERSION && git -c user.name=t -c user.email=t@t commit -qm v && chown -R " +
      target_->sudo_user().name + " /opt/projects/app");
  start_backend(closed_vek());
  auto sse = events();
  json b = body("/opt/preview");
  b["web_root"] = "/var/www/preview";
  b["service_name"] = "zom-preview";
  b["domain"] = "example.test:8443";
  b["source_mode"] = "git_source";
  b["git_source_server_folder"] = "/opt/projects/app";
  b["deploy_branch"] = "feature/login";
  b["deploy_preview"] = true;
  b["deploy_backend"] = false;

  testing_support::write_file(project_ / "README.md", "changed\n");
  JsonAnswer a = start(b);
  ASSERT_EQ(a.status, 200) << a.raw;
  json dirty = wait_done(a.body["job_id"], 60s);
  EXPECT_EQ(dirty["status"], "error");
  EXPECT_EQ(dirty["error"],
            "Working tree has uncommitted changes. Commit or stash before deploying, or disable 'Require clean tree'.");
  EXPECT_NE(dirty["log"].back().get<std::string>().find("Aborted: working tree dirty."), std::string::npos);
  EXPECT_TRUE(local_history().empty());
  EXPECT_FALSE(next_event(*sse, 1500ms));
  EXPECT_NE(target_->exec("test -e /opt/preview || test -e /var/www/preview || test -e /etc/caddy/conf.d/preview.conf"),
            0)
      << "nothing on the target";
  EXPECT_EQ(sh("cd " + q(project_) + " && git rev-parse --abbrev-ref HEAD"), "main");

  sh("cd " + q(project_) + " && git checkout -q -- README.md");
  a = start(b);
  ASSERT_EQ(a.status, 200) << a.raw;
  json done = wait_done(a.body["job_id"]);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(done["deployment_url"], "https://preview-feature-login.example.test");
  EXPECT_EQ(sh("cd " + q(project_) + " && git rev-parse --abbrev-ref HEAD"), "feature/login");
  EXPECT_EQ(sh("cd " + q(project_) + " && git rev-parse HEAD"),
            sh("git --git-dir=" + q(origin_) + " rev-parse feature/login"));
  EXPECT_EQ(sh("cd " + q(project_) + " && git log -1 --format=%s"), "login") << "git-source mode takes no snapshot";
  std::string site = target_sh("cat /etc/caddy/conf.d/preview.conf");
  EXPECT_NE(site.find("preview-feature-login.example.test"), std::string::npos) << site;
  EXPECT_EQ(site.find("8443"), std::string::npos) << site;

  json history = history_with(a.body["job_id"]);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["domain"], "example.test:8443");
  EXPECT_EQ(history[0]["branch"], "feature/login");
  EXPECT_EQ(history[0]["source_mode"], "git_source");
  EXPECT_FALSE(history[0].contains("local_snapshot_commit"));
  auto event = next_event(*sse, 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["domain"], "example.test:8443");
  EXPECT_EQ((*event)["event"], "deploy_success");

  for (const char* bad : {"-x", "a..b"}) {
    b["deploy_branch"] = bad;
    JsonAnswer refused = start(b);
    EXPECT_EQ(refused.status, 422) << bad;
    EXPECT_EQ(refused.body["details"]["field_errors"]["deploy_branch"],
              json::array({"deploy_branch is not a valid branch name"}))
        << refused.raw;
  }
}

// A folder that exists only on the server: POST /start finds the framework app there by SSH and deploys
// it (built on the server); the in-process start (/start-by-slug) detects locally only and fails. The
// slug start takes "/api" for a project without routePrefix and leaves the backend out.
TEST_F(DeployFlowTest, RemoteDetectionOnlyForTheRouteAndTheSlugStartsDefaults) {
  target_sh("mkdir -p /srv/remote && cp -a '" + fixture_dir().string() + "' /srv/remote/app && chown -R " +
            target_->sudo_user().name + " /srv/remote");
  start_backend(closed_vek());
  json b = body("/opt/remote");
  b["project_folder"] = "/srv/remote/app";
  b["web_root"] = "/var/www/remote";
  b["service_name"] = "zom-remote";
  b["deploy_backend"] = false;
  JsonAnswer a = start(b);
  ASSERT_EQ(a.status, 200) << a.raw;
  json done = wait_done(a.body["job_id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(target_sh("ls /var/www/remote/index.html"), "/var/www/remote/index.html\n") << "built on the server";

  save_projects(json::array({json{{"id", "p9"},
                                  {"slug", "remote"},
                                  {"name", "Remote App"},
                                  {"serverId", "conn_t"},
                                  {"domain", "remote.example.test"},
                                  {"projectFolder", "/srv/remote/app"}},
                             shop_record("p2")}));
  a = caller_.post("/api/deploy/start-by-slug", json{{"slug", "remote"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  json failed = wait_done(a.body["job_id"], 60s);
  EXPECT_EQ(failed["error"],
            "Project folder not found: /srv/remote/app does not exist on this machine. Set the project's folder to "
            "the app's folder (Deploy tab, Project Folder) and deploy again.");

  // The slug start of the local project: frontend off, so the URL shows the route prefix.
  a = caller_.post("/api/deploy/start-by-slug", json{{"slug", "shop"}, {"deploy_frontend", false}});
  ASSERT_EQ(a.status, 200) << a.raw;
  json slug_done = wait_done(a.body["job_id"]);
  ASSERT_EQ(slug_done["status"], "completed") << slug_done.dump(2);
  EXPECT_EQ(slug_done["deploy_backend"], false);
  EXPECT_EQ(slug_done["deployment_url"], "https://shop.example.test/api/");
  EXPECT_EQ(slug_done["namespace"], "Shop");
  EXPECT_EQ(slug_done["app_project_id"], "p2");
  json entry = history_with(a.body["job_id"])[0];
  EXPECT_EQ(entry["source_mode"], "direct_deploy");
  EXPECT_FALSE(entry.contains("commit_hash")) << "direct deploy takes no Git metadata";
  // A clean working copy: the snapshot holds only the collaboration ignore lines it added.
  EXPECT_EQ(entry["local_snapshot_commit"], sh("cd " + q(project_) + " && git log -1 --format=%h"));
  EXPECT_EQ(sh("cd " + q(project_) + " && git show --name-only --format= HEAD"), ".gitignore");
}

// A project whose deployConfig places the app (root, web root, service, namespace, route prefix): the
// slug start and a webhook mapping linked to the project (its own copies left at the create form's
// defaults) both deploy it there, and nothing lands under /opt, where the defaults point. A stored
// value that fails the request's validation refuses the slug start before anything runs.
TEST_F(DeployFlowTest, SlugAndWebhookStartsDeployWhereTheProjectsDeployConfigPlacesTheApp) {
  start_backend(closed_vek());
  json project = {{"id", "p5"},
                  {"slug", "shop"},
                  {"name", "Shop"},
                  {"serverId", "conn_t"},
                  {"domain", "shop.example.test"},
                  {"port", 8023},
                  {"projectFolder", project_.string()},
                  {"deployConfig",
                   {{"remoteAppRoot", "/srv/shop"},
                    {"webRoot", "/srv/shop-web"},
                    {"serviceName", "zom-shop-svc"},
                    {"namespace", "shop_ns"},
                    {"routePrefix", "/shop-api"}}}};
  auto save_project = [&](const json& p) { save_projects(json::array({p})); };
  auto placed_under_srv = [&](const std::string& what) {
    std::string env = target_sh("cat /etc/shop/zom.env");
    EXPECT_NE(env.find("ZOM_APP_NAMESPACE=\"shop_ns\"\n"), std::string::npos) << what << "\n" << env;
    EXPECT_NE(env.find("ZOM_APP_ROUTE_PREFIX=\"/shop-api\"\n"), std::string::npos) << what << "\n" << env;
    EXPECT_EQ(target_->exec("test -f /srv/shop/server/zom/main.py && test -f /srv/shop-web/index.html && "
                            "test -f /etc/systemd/system/zom-shop-svc.service"),
              0)
        << what;
    EXPECT_EQ(target_sh("find /opt -mindepth 1"), "") << what << ": nothing under /opt";
  };
  save_project(project);

  JsonAnswer a = caller_.post("/api/deploy/start-by-slug", json{{"slug", "shop"}, {"deploy_backend", true}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["status"], "started") << a.raw;
  json done = wait_done(a.body["job_id"]);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(done["namespace"], "shop_ns");
  EXPECT_EQ(done["deployment_url"], "https://shop.example.test");
  placed_under_srv("slug start");

  // A push to a mapping of the project whose own placement is the create form's default.
  JsonAnswer created = caller_.post("/api/deploy/webhook-mappings", json{{"repo", "acme/shop"},
                                                                         {"connection_id", "conn_t"},
                                                                         {"project_folder", project_.string()},
                                                                         {"domain", "shop.example.test"},
                                                                         {"zom_port", 8023},
                                                                         {"project_id", "p5"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["mapping"]["remote_app_root"], "/opt/myapp");
  std::string push = json{{"ref", "refs/heads/main"}, {"repository", {{"full_name", "acme/shop"}}}}.dump();
  auto hook = backend_->client()->Post(
      "/api/deploy/webhook",
      {{"X-GitHub-Event", "push"},
       {"X-GitHub-Delivery", "d-1"},
       {"X-Hub-Signature-256",
        webhook_testing::github_signature(created.body["mapping"]["secret"].get<std::string>(), push)}},
      push, "application/json");
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->status, 200) << hook->body;
  json hooked = wait_done(json::parse(hook->body)["job_id"].get<std::string>());
  ASSERT_EQ(hooked["status"], "completed") << hooked.dump(2);
  placed_under_srv("webhook start");
  std::string hook_job = json::parse(hook->body)["job_id"];
  json entry;
  for (const auto& e : history_with(hook_job))
    if (e.value("job_id", "") == hook_job) entry = e;
  EXPECT_EQ(entry["trigger"], "webhook");
  EXPECT_EQ(entry["namespace"], "shop_ns");

  // A stored root that climbs out of itself: the request's validation error, no job.
  project["deployConfig"]["remoteAppRoot"] = "/srv/../etc";
  save_project(project);
  JsonAnswer bad = caller_.post("/api/deploy/start-by-slug", json{{"slug", "shop"}});
  EXPECT_EQ(bad.status, 422) << bad.raw;
  EXPECT_EQ(bad.body["details"]["field_errors"]["remote_app_root"],
            json::array({"path must be an absolute server path without '.' or '..' segments (got: '/srv/../etc')"}))
      << bad.raw;
  EXPECT_EQ(caller_.get("/api/deploy/active").body, (json{{"status", "ok"}, {"active", false}}));
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

// One framework deploy and one Node.js deploy through POST /start, by a login that is not root: each
// job logs in to the server exactly once (detection aside, every step of the job runs on that one
// session: version floors, engine, history line, version files), and the server's history file in
// the root-owned application folder holds the job's line.
TEST_F(DeployFlowTest, EachJobLogsInOnceAndAppendsTheServerHistoryAsRoot) {
  start_backend(closed_vek());
  auto sse = events();
  const std::string login = "Accepted password for " + target_->sudo_user().name + " ";
  auto logins = [&] { return count_of(target_->log(), login); };
  // Ends once the job's outcome event came: the history line and the version files are written before it.
  auto deploy = [&](const json& b) {
    JsonAnswer a = start(b);
    EXPECT_EQ(a.status, 200) << a.raw;
    std::string job = a.body.value("job_id", "");
    json done = wait_done(job);
    auto event = next_event(*sse, 60s);
    EXPECT_TRUE(event) << "no outcome event for " << job;
    return std::pair{job, done};
  };

  json framework = body();
  framework["app_version"] = "2.0.0";
  size_t before = logins();
  auto [job, done] = deploy(framework);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(logins() - before, 1u) << target_->log();
  EXPECT_NE(target_->exec("su -s /bin/sh -c 'test -w /opt/app' " + target_->sudo_user().name), 0)
      << "a folder the login user may not write";
  std::string server_history = target_sh("cat /opt/app/.tessaryn-deploy-history.jsonl");
  EXPECT_EQ(count_of(server_history, "\"job_id\":\"" + job + "\""), 1u) << server_history;
  EXPECT_EQ(target_sh("cat /opt/app/VERSION"), "2.0.0\n");
  EXPECT_FALSE(logged("Could not append remote deploy history")) << zomwell_log();

  fs::path node = tmp_ / "projects/node";
  fs::copy(testing_support::fixture_path("node-app"), node, fs::copy_options::recursive);
  json b = body("/opt/node");
  b["project_folder"] = node.string();
  b["service_name"] = "node-shop";
  b["domain"] = "node.example.test";
  b["zom_port"] = 8022;
  before = logins();
  auto [node_job, node_done] = deploy(b);
  ASSERT_EQ(node_done["status"], "completed") << node_done.dump(2);
  EXPECT_EQ(node_done["log"].back().get<std::string>().substr(11), "Node.js deployment complete.");
  EXPECT_EQ(logins() - before, 1u) << target_->log();
  server_history = target_sh("cat /opt/node/.tessaryn-deploy-history.jsonl");
  EXPECT_EQ(count_of(server_history, "\"job_id\":\"" + node_job + "\""), 1u) << server_history;
  EXPECT_FALSE(logged("Could not append remote deploy history")) << zomwell_log();
}

// Every deploy environment value is a known secret of its job: a migration that prints one after a
// secret-named key or with no such word, a value with blanks, none of it reaches the job record, the
// history, the backend's output or any file the backend wrote.
TEST_F(DeployFlowTest, EnvironmentValuesAreMaskedWholeInEveryLogAndRecord) {
  const std::vector<std::string> values = {"tok blank-part 7731", "plainvalue-8842"};
  save_projects(json::array(
      {json{{"id", "p1"},
            {"projectFolder", project_.string()},
            {"deployConfig", {{"envVars", {{"FIXTURE_TOKEN", values[0]}, {"FIXTURE_PLAIN", values[1]}}}}}}}));
  start_backend(closed_vek());
  json b = body();
  b["deploy_backend"] = true;
  b["run_migrations"] = true;
  JsonAnswer a = start(b);
  ASSERT_EQ(a.status, 200) << a.raw;
  json done = wait_done(a.body["job_id"]);
  history_with(a.body["job_id"]);
  std::string record = done.dump();
  EXPECT_NE(record.find("migrate> token=***REDACTED***"), std::string::npos) << done.dump(2);
  EXPECT_NE(record.find("migrate> greets with ***REDACTED***"), std::string::npos) << done.dump(2);

  std::vector<std::string> pieces = {"blank-part", "plainvalue-8842"};
  for (const auto& piece : pieces) {
    EXPECT_EQ(record.find(piece), std::string::npos) << piece << " in the job record";
    EXPECT_EQ(backend_->log().find(piece), std::string::npos) << piece << " in the backend's output";
    for (const fs::path& dir : {tmp_ / "logs", tmp_ / "deploy_data", backend_->dir()}) {
      for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file() || e.file_size() > 20 * 1024 * 1024) continue;
        EXPECT_EQ(testing_support::read_file(e.path()).find(piece), std::string::npos) << piece << " in " << e.path();
      }
    }
  }
  std::string server_history = target_sh("cat /opt/app/.tessaryn-deploy-history.jsonl 2>/dev/null || true");
  for (const auto& piece : pieces) EXPECT_EQ(server_history.find(piece), std::string::npos) << piece;
}

// The refusals of the start routes, against the built backend alone (nothing reaches a target).
class StartRefusalsTest : public ::testing::Test {
 protected:
  // A self-hosted backend whose allowed project root is `roots`, no VEK node answering.
  static testing_support::BackendOptions self_host_options(const fs::path& roots) {
    testing_support::BackendOptions o;
    o.config_yaml =
        "platform:\n  timezone: UTC\ndatabase:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
        "auth:\n  secret_key: \"flow-test-signing-key-0123456789abcdef\"\n  algorithm: HS256\n";
    o.env = {{"TESSARYN_MODE", "self-host"},
             {lockwyn::kKeyEnvVar, kSecretsKey},
             {"TESSARYN_ALLOWED_PROJECT_ROOTS", roots.string()},
             {"VEK_BASE_URL", "http://127.0.0.1:" + std::to_string(testing_support::free_port())}};
    return o;
  }
  TempDir tmp_;
};

TEST_F(StartRefusalsTest, SlugStartAnswersAndSelfHostFolderRule) {
  testing_support::BackendOptions o;
  o.env = {{"TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").string()},
           {lockwyn::kKeyEnvVar, kSecretsKey},
           {"TESSARYN_MODE", std::nullopt},
           {"VEK_BASE_URL", "http://127.0.0.1:" + std::to_string(testing_support::free_port())}};
  remote::SavedConnections(tmp_ / "deploy_data", lockwyn::Keyring::with_key(kSecretsKey))
      .save_from_api(
          json{{"conn_a", {{"name", "a"}, {"host", "203.0.113.7"}, {"username", "deploy"}, {"password", "pw-1234"}}}},
          tenant::Tenant::local());
  testing_support::write_file(
      tmp_ / "deploy_data/mcp_projects.json",
      json::array({json{{"id", "1"}, {"slug", "noserver"}, {"projectFolder", "/tmp/x"}, {"domain", "d.test"}},
                   json{{"id", "2"},
                        {"slug", "ghost"},
                        {"serverId", "conn_zz"},
                        {"projectFolder", "/tmp/x"},
                        {"domain", "d.test"}},
                   json{{"id", "3"}, {"slug", "nofolder"}, {"serverId", "conn_a"}, {"domain", "d.test"}},
                   json{{"id", "4"},
                        {"slug", "bad slug!"},
                        {"serverId", "conn_a"},
                        {"projectFolder", "/tmp/x"},
                        {"domain", "d.test"}}})
          .dump(2));
  testing_support::Backend b(o);
  JsonCaller c{&b, testing_support::sign_up_and_sign_in(b, "owner@example.test")};
  struct Case {
    json body;
    int status;
    std::string error;  // the feature answer's `error`, or the error body's
  };
  const Case cases[] = {
      {{{"slug", "missing"}}, 404, "Project not found: missing"},
      {{{"slug", "NoServer"}}, 400, "Project has no server linked"},
      {{{"slug", "ghost"}}, 400, "Connection conn_zz not found"},
      {{{"slug", "nofolder"}}, 400, "Project missing folder or domain"},
      {{{"slug", "bad slug!"}}, 422, "Validation failed"},
      {{{"slug", "ghost"}, {"run_migrations", true}}, 422, "Validation failed"},
      {json::object(), 422, "Validation failed"},
  };
  for (const auto& k : cases) {
    JsonAnswer a = c.post("/api/deploy/start-by-slug", k.body);
    EXPECT_EQ(a.status, k.status) << k.body << ": " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.body;
    if (k.status < 422) {
      EXPECT_EQ(a.body["status"], "error") << k.body;
    }
  }
  json migrations = c.post("/api/deploy/start-by-slug", json{{"slug", "ghost"}, {"run_migrations", true}}).body;
  EXPECT_EQ(migrations["details"]["field_errors"]["body"],
            json::array({"Database migrations require deploy_backend=true"}))
      << migrations;
  JsonAnswer no_type = c.post("/api/deploy/start", json{{"host", "h"}});
  EXPECT_EQ(no_type.status, 422);
}

TEST_F(StartRefusalsTest, SelfHostProjectFoldersOutsideTheRootsAreRefused) {
  fs::path roots = tmp_ / "roots";
  fs::create_directories(roots / "shop");
  testing_support::Backend b(self_host_options(fs::temp_directory_path()));
  JsonCaller c{&b, testing_support::sign_up_and_sign_in(b, "admin@example.test")};
  json body = {{"host", "203.0.113.7"}, {"username", "deploy"}, {"password", "pw"}, {"domain", "d.test"}};
  // The temporary folder is an allowed root here, and the backend's own folders lie in it.
  const std::vector<std::pair<std::string, int>> cases = {
      {"/var/lib/elsewhere", 403},
      {(b.dir() / "data" / "projects").string(), 403},
      {(b.dir() / "deploy_data").string(), 403},
      {b.dir().string(), 403},
  };
  for (const auto& [folder, status] : cases) {
    body["project_folder"] = folder;
    JsonAnswer a = c.post("/api/deploy/start", body);
    EXPECT_EQ(a.status, status) << folder << ": " << a.raw;
    EXPECT_EQ(a.error(), "Project folder is outside the allowed project roots") << folder;
  }
  body["project_folder"] = (roots / "shop").string();
  JsonAnswer a = c.post("/api/deploy/start", body);
  EXPECT_EQ(a.status, 200) << a.raw;
  JsonCaller anonymous{&b, ""};
  EXPECT_EQ(anonymous.post("/api/deploy/start", body).status, 401);
}

// Self-host mode with two organisations and an administrator: a member deploys only the folders of
// its organisation's registered projects, and a refused folder is neither read nor written (no Git
// snapshot, no mapping); the administrator may deploy any allowed folder but another organisation's.
// Every refusal reads as a folder outside the allowed roots.
TEST_F(StartRefusalsTest, MembersDeployOnlyTheirOrganisationsProjectFolders) {
  if (!testing_support::find_program("git")) GTEST_SKIP() << "git is not installed";
  fs::path roots = tmp_ / "roots";
  fs::create_directories(roots / "a-shop");
  fs::create_directories(roots / "loose");
  testing_support::write_file(roots / "a-shop/private.txt", "A's own\n");
  testing_support::Backend b(self_host_options(roots));
  JsonCaller admin{&b, testing_support::sign_up_and_sign_in(b, "admin@example.test")};
  JsonCaller a{&b, testing_support::sign_up_and_sign_in(b, "a@example.test")};
  JsonCaller bee{&b, testing_support::sign_up_and_sign_in(b, "b@example.test")};
  json server = {{"name", "s"}, {"host", "203.0.113.7"}, {"username", "deploy"}, {"password", "pw-flow-1"}};
  ASSERT_EQ(a.post("/api/deploy/connections", json{{"conn_a", server}}).status, 200);
  ASSERT_EQ(bee.post("/api/deploy/connections", json{{"conn_b", server}}).status, 200);
  testing_support::write_file(b.dir() / "deploy_data/mcp_projects.json",
                              json::array({json{{"id", "pa"},
                                                {"slug", "a-shop"},
                                                {"serverId", "conn_a"},
                                                {"projectFolder", (roots / "a-shop").string()},
                                                {"domain", "a.example.test"}}})
                                  .dump(2));

  json body = {{"host", "203.0.113.7"},
               {"username", "deploy"},
               {"password", "pw"},
               {"domain", "d.example.test"},
               {"source_mode", "git_source"}};
  // A folder of another organisation is refused exactly as one outside every allowed root.
  const std::string refusal = "Project folder is outside the allowed project roots";
  for (const fs::path& folder : {roots / "a-shop", roots / "a-shop" / "sub", roots / "loose"}) {
    body["project_folder"] = folder.string();
    JsonAnswer r = bee.post("/api/deploy/start", body);
    EXPECT_EQ(r.status, 403) << folder << ": " << r.raw;
    EXPECT_EQ(r.error(), refusal) << folder;
  }
  body["project_folder"] = (roots / "a-shop").string();
  JsonAnswer mapping = bee.post("/api/deploy/webhook-mappings", json{{"repo", "bob/app2"},
                                                                     {"connection_id", "conn_b"},
                                                                     {"project_folder", (roots / "a-shop").string()},
                                                                     {"domain", "d.example.test"}});
  EXPECT_EQ(mapping.status, 403) << mapping.raw;
  EXPECT_EQ(mapping.error(), refusal);
  EXPECT_EQ(bee.post("/api/deploy/start-by-slug", json{{"slug", "a-shop"}}).error(), "Project not found: a-shop")
      << "A's slug answers as an unknown one";
  EXPECT_FALSE(fs::exists(roots / "a-shop/.git")) << "no snapshot in a folder the caller does not own";
  EXPECT_EQ(testing_support::list_folder(roots / "a-shop"), std::vector<std::string>{"private.txt"});

  // The administrator, of another organisation, is refused A's folder as a folder outside the roots.
  JsonAnswer theirs = admin.post("/api/deploy/start", body);
  EXPECT_EQ(theirs.status, 403) << theirs.raw;
  EXPECT_EQ(theirs.error(), refusal);
  EXPECT_FALSE(fs::exists(roots / "a-shop/.git"));

  // The owner deploys its project; the administrator any other allowed folder.
  JsonAnswer own = a.post("/api/deploy/start", body);
  EXPECT_EQ(own.status, 200) << own.raw;
  body["project_folder"] = (roots / "loose").string();
  body["remote_app_root"] = "/opt/loose";
  JsonAnswer any = admin.post("/api/deploy/start", body);
  EXPECT_EQ(any.status, 200) << any.raw;
  body["project_folder"] = "/var/lib/elsewhere";
  EXPECT_EQ(admin.post("/api/deploy/start", body).error(), "Project folder is outside the allowed project roots");
}

// A deploy or rollback naming another organisation's saved connection starts nothing: it is refused
// before the start exactly as an unknown connection is (no job, no target lock), an administrator's
// too; the organisation's own connection starts.
TEST_F(StartRefusalsTest, AnotherOrganisationsConnectionStartsNothing) {
  fs::path roots = tmp_ / "roots";
  fs::create_directories(roots / "shop");
  testing_support::Backend b(self_host_options(roots));
  JsonCaller admin{&b, testing_support::sign_up_and_sign_in(b, "admin@example.test")};
  JsonCaller a{&b, testing_support::sign_up_and_sign_in(b, "a@example.test")};
  json server = {{"name", "s"}, {"host", "203.0.113.7"}, {"username", "deploy"}, {"password", "pw-flow-1"}};
  ASSERT_EQ(a.post("/api/deploy/connections", json{{"conn_a", server}}).status, 200);
  json body = {{"host", "203.0.113.7"},
               {"username", "deploy"},
               {"password", "pw"},
               {"domain", "d.example.test"},
               {"project_folder", (roots / "shop").string()},
               {"source_mode", "direct_deploy"}};
  auto start = [&](const JsonCaller& who, const std::string& conn) {
    json with = body;
    with["connection_id"] = conn;
    return who.post("/api/deploy/start", with);
  };
  auto rollback = [&](const JsonCaller& who, const std::string& conn) {
    json with = body;
    with["connection_id"] = conn;
    return who.post("/api/deploy/connections/" + conn + "/projects/p1/rollback?snapshotFilename=x.tar.gz", with);
  };
  for (const std::string conn : {"conn_a", "conn_nowhere"}) {
    for (const JsonAnswer& r : {start(admin, conn), rollback(admin, conn)}) {
      EXPECT_EQ(r.status, 400) << conn << ": " << r.raw;
      EXPECT_EQ(r.error(), "Connection not found: " + conn);
    }
  }
  EXPECT_EQ(admin.get("/api/deploy/active").body.value("active", true), false) << "no job of the refused starts";
  ASSERT_EQ(admin.post("/api/deploy/connections", json{{"conn_own", server}}).status, 200);
  JsonAnswer own = start(admin, "conn_own");
  EXPECT_EQ(own.status, 200) << own.raw;
}

// A deploy's outcome through the notifications module and the release-notes page: a Slack channel of the
// project on a loopback receiver, the VEK node answering. The succeeding deploy posts "Deploy succeeded"
// with the job's fields, records the deployment at the node under the job id, and publishes the project's
// notes on the served site; one failing its health check posts "Deploy failed" with the error; once the
// page is switched off the next deploy removes it.
TEST_F(DeployFlowTest, DeployOutcomesReachTheChannelAndTheNodeAndPublishTheReleaseNotes) {
  VekStandIn node, receiver;
  save_projects(json::array({json{{"id", "p1"}, {"name", "Shop Notes"}}}));
  start_backend(node.url());
  const std::string hook = "/services/T01/B02/abcd";
  JsonAnswer channel = caller_.post(
      "/api/deploy/notifications/channels",
      json{{"type", "slack"}, {"project_id", "p1"}, {"label", "Team"}, {"target_url", receiver.url() + hook}});
  ASSERT_EQ(channel.status, 200) << channel.raw;
  JsonAnswer note =
      caller_.post("/api/projects/p1/release-notes", json{{"version", "1.4.0"},
                                                          {"title", "Faster checkout"},
                                                          {"notes", "Carts load at once.\n<script>alert(1)</script>"}});
  ASSERT_EQ(note.status, 200) << note.raw;
  ASSERT_EQ(caller_.put("/api/projects/p1/release-notes-public", json{{"public", true}}).status, 200);

  auto posts = [&] {
    std::vector<json> out;
    for (const auto& r : receiver.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, hook);
      out.push_back(json::parse(r.body));
    }
    return out;
  };
  auto slack_lines = [](const json& post) { return post["blocks"][1]["text"]["text"].get<std::string>(); };

  json ok_body = body();
  ok_body["app_version"] = "1.4.0";
  JsonAnswer a = start(ok_body);
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string job = a.body["job_id"];
  json done = wait_done(job);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  ASSERT_TRUE(receiver.wait_for_requests(1, 30s)) << backend_->log();
  std::vector<json> got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "\u2705 Deploy succeeded \u2014 App");
  EXPECT_EQ(got[0]["blocks"][0]["text"]["text"], "*\u2705 Deploy succeeded \u2014 App*");
  std::string lines = slack_lines(got[0]);
  for (const std::string& field :
       std::vector<std::string>{"*Project:* App", "*Domain:* app.example.test", "*Triggered by:* owner",
                                std::string("*Job:* ") + job, std::string("*Time:* ")})
    EXPECT_NE(lines.find(field), std::string::npos) << field << "\n" << lines;
  EXPECT_EQ(lines.find("*Error:*"), std::string::npos) << lines;

  // The node's deployment event of `job_id`, once it came.
  auto node_event = [&](const std::string& job_id) -> std::optional<json> {
    for (int i = 0; i < 100; ++i) {
      for (const auto& r : node.requests()) {
        json e = json::parse(r.body, nullptr, false);
        if (r.path == "/v1/deployment-events" && e.is_object() && e.value("commitSha", "") == job_id) return e;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };
  std::optional<json> recorded = node_event(job);
  ASSERT_TRUE(recorded) << "no deployment event at the node";
  EXPECT_EQ((*recorded)["status"], "succeeded");
  EXPECT_EQ((*recorded)["tessarynProjectId"], "p1");

  // The page as the site serves it.
  const std::string page_url =
      "curl -ksS --max-time 10 --resolve app.example.test:443:127.0.0.1 https://app.example.test/release-notes.html";
  std::string page = target_sh(page_url);
  EXPECT_NE(page.find("Shop Notes"), std::string::npos) << page;
  EXPECT_NE(page.find("1.4.0"), std::string::npos) << page;
  EXPECT_NE(page.find("Faster checkout"), std::string::npos) << page;
  EXPECT_NE(page.find("Carts load at once."), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(target_sh("stat -c %a /var/www/app/release-notes.html"), "644\n");

  // A version whose health check fails and is rolled back: the failure notification carries the error.
  testing_support::write_file(project_ / "server/zom/FIXTURE_HEALTH_500", "");
  json failing = body();
  failing["auto_rollback"] = true;
  a = start(failing);
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string failed_job = a.body["job_id"];
  json failed = wait_done(failed_job);
  ASSERT_EQ(failed["status"], "error") << failed.dump(2);
  ASSERT_TRUE(receiver.wait_for_requests(2, 30s)) << backend_->log();
  got = posts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["text"], "\u274C Deploy failed \u2014 App");
  lines = slack_lines(got[1]);
  EXPECT_NE(lines.find("*Job:* " + failed_job), std::string::npos) << lines;
  EXPECT_NE(lines.find("*Error:* " + failed["error"].get<std::string>()), std::string::npos) << lines;
  EXPECT_NE(lines.find("Post-deploy health check failed."), std::string::npos) << lines;
  recorded = node_event(failed_job);
  ASSERT_TRUE(recorded) << "no deployment event for the failed job";
  EXPECT_EQ((*recorded)["status"], "failed");

  // Switched off: the next deploy that completes takes the page away.
  fs::remove(project_ / "server/zom/FIXTURE_HEALTH_500");
  ASSERT_EQ(caller_.put("/api/projects/p1/release-notes-public", json{{"public", false}}).status, 200);
  ok_body["app_version"] = "1.5.0";
  a = start(ok_body);
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(wait_done(a.body["job_id"])["status"], "completed");
  EXPECT_NE(target_->exec("test -e /var/www/app/release-notes.html"), 0);
  ASSERT_TRUE(receiver.wait_for_requests(3, 30s));
  EXPECT_EQ(posts()[2]["text"], "\u2705 Deploy succeeded \u2014 App");
  EXPECT_EQ(backend_->log().find(hook), std::string::npos) << "the target URL stays out of the log";
}

// The Git trigger start in process: the reduced record, the busy target, and the jobs that end early.
class MappingStartTest : public ::testing::Test {
 protected:
  json wait(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto r = services_.jobs.table(jobs::kDeployProgress).get(id);
      if (r && is_done(*r)) return *r;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job did not end";
    return json();
  }
  DeployRequest request(const fs::path& folder) {
    return parse_deploy_request(json{{"host", "203.0.113.7"},
                                     {"username", "deploy"},
                                     {"password", "pw-mapping-1"},
                                     {"project_folder", folder.string()},
                                     {"domain", "m.example.test"},
                                     {"remote_app_root", "/opt/mapped"},
                                     {"app_project_id", "pm"}});
  }

  TempDir tmp_;
  // No TESSARYN_MODE; projects may lie in the test's folder; no VEK node answers: the gate lets the
  // deploys go without waiting.
  static Environment settings(const fs::path& dir) {
    Environment env;
    env.allowed_project_roots = dir.string();
    env.settings_dir = dir.string();
    env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
    return env;
  }
  Services services_{json::object(), Host{.paths = Paths::under(tmp_.path())}.with_key(kSecretsKey),
                     settings(tmp_.path())};
};

TEST_F(MappingStartTest, UnsupportedTypesAndUnknownConnectionsEndWithAnEvent) {
  auto queue = services_.events.subscribe("deploy:lifecycle");
  fs::path flask = tmp_ / "flask";
  testing_support::write_file(flask / "app.py", "");
  testing_support::write_file(flask / "requirements.txt", "flask\n");
  MappingStart m = start_mapping_deploy(services_, request(flask), "webhook", {"Webhook: push to main"},
                                        tenant::TenantTesting::organisation("org-a"));
  ASSERT_TRUE(m.job_id) << m.error.value_or("");
  json r = wait(*m.job_id);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "Deploy for 'flask' not yet implemented");
  EXPECT_EQ(r["current"], "Triggered by webhook...");
  EXPECT_EQ(r["log"][0], "Webhook: push to main");
  EXPECT_FALSE(r.contains("namespace")) << "the mapping record is the reduced one";
  // The lifecycle event comes last, after the job's status and its history entry.
  auto e = testing_support::next_event(queue);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["event"], "deploy_failure");
  EXPECT_EQ(e->payload["triggered_by"], nullptr);
  EXPECT_EQ(e->scope.org_id, "org-a");
  EXPECT_FALSE(fs::exists(deploy_history_file(tmp_ / "deploy_data")));

  // A framework folder with a connection the organisation does not have: the crash entry stays local.
  fs::path app = tmp_ / "app";
  fs::create_directories(app / "server/zom");
  DeployRequest req = request(app);
  req.connection_id = "conn_missing";
  req.password.reset();
  m = start_mapping_deploy(services_, req, "github_poll", {}, tenant::Tenant::local());
  ASSERT_TRUE(m.job_id);
  r = wait(*m.job_id);
  ASSERT_TRUE(testing_support::next_event(queue));
  EXPECT_EQ(r["error"], "400: Connection not found: conn_missing");
  EXPECT_NE(r["log"].back().get<std::string>().find("Error: 400: Connection not found: conn_missing"),
            std::string::npos);
  json history = json::parse(testing_support::read_file(deploy_history_file(tmp_ / "deploy_data")));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["trigger"], "github_poll");
  EXPECT_EQ(history[0]["error"], "400: Connection not found: conn_missing");
  EXPECT_EQ(history[0]["app_project_id"], "pm");
  EXPECT_FALSE(history[0].contains("initiated_by_source"));

  // A busy target: the busy text, nothing started.
  jobs::Table& table = services_.jobs.table(jobs::kDeployProgress);
  ASSERT_TRUE(services_.deploy_targets.acquire(table, deploy_target_key("203.0.113.7", "/opt/mapped"), "holder",
                                               {{"status", "in_progress"}}, tenant::Tenant::local()));
  m = start_mapping_deploy(services_, request(flask), "webhook", {}, tenant::Tenant::local());
  EXPECT_FALSE(m.job_id);
  EXPECT_EQ(m.error,
            "A deployment is already in progress for /opt/mapped on 203.0.113.7. Wait for it to finish "
            "before starting another.");
  table.set("holder", "status", "completed");
  services_.deploy_targets.release(deploy_target_key("203.0.113.7", "/opt/mapped"), "holder");
}

// The project's stored variables were sealed under another secrets key: the job ends on its error path
// (a crash entry in History, then the lifecycle event that sends the failure notification).
TEST_F(MappingStartTest, AProjectSecretThatNoLongerOpensEndsAsACrash) {
  auto queue = services_.events.subscribe("deploy:lifecycle");
  fs::path app = tmp_ / "app";
  fs::create_directories(app / "server/zom");
  ProjectSettings project;
  project.env_vars_error = std::string(lockwyn::kDecryptFailedMessage);
  MappingStart m = start_mapping_deploy(services_, request(app), project, "webhook", {"Webhook: push to main"},
                                        tenant::Tenant::local());
  ASSERT_TRUE(m.job_id) << m.error.value_or("");
  json r = wait(*m.job_id);
  const std::string error = "400: " + std::string(lockwyn::kDecryptFailedMessage);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], error);
  EXPECT_TRUE(str::ends_with(r["log"].back().get<std::string>(), "Error: " + error)) << r["log"].dump();
  auto e = testing_support::next_event(queue);
  ASSERT_TRUE(e) << "no lifecycle event: no failure notification";
  EXPECT_EQ(e->payload["event"], "deploy_failure");
  EXPECT_EQ(e->payload["job_id"], *m.job_id);
  json history = json::parse(testing_support::read_file(deploy_history_file(tmp_ / "deploy_data")));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["job_id"], *m.job_id);
  EXPECT_EQ(history[0]["status"], "error");
  EXPECT_EQ(history[0]["error"], error);
  EXPECT_EQ(history[0]["trigger"], "webhook");
}

// A TCP listener on loopback that counts the connections it takes and closes each at once: a server
// that answers the TCP handshake and nothing else, so an SSH login to it always fails.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ++connections_;
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A server that cannot be reached: the job makes the attempts of one session open (what opening one
// session costs, measured first), however many of its steps need the server (version floors, engine,
// history line); it ends "error" with the reason as its last line and keeps its history entry here.
TEST_F(MappingStartTest, AnUnreachableServerIsTriedOnceAndTheJobSaysWhy) {
  auto queue = services_.events.subscribe("deploy:lifecycle");
  ClosingListener server;
  remote::SSHCredentials creds{
      .host = "127.0.0.1", .port = server.port(), .username = "deploy", .password = "pw-mapping-1"};
  try {
    remote::Session one = services_.remote.open(creds);
    FAIL() << "a login to the listener must fail";
  } catch (const remote::SshError&) {
  }
  const int one_open = server.connections();
  ASSERT_GE(one_open, 1);

  fs::path app = tmp_ / "app";
  fs::create_directories(app / "server/zom");
  DeployRequest req = request(app);
  req.host = "127.0.0.1";
  req.port = server.port();
  req.app_version = "1.2.3";
  StartOutcome started = start_deploy(services_, req, StartPath::kRoute, {}, tenant::Tenant::local(), std::nullopt);
  ASSERT_TRUE(started.job_id) << started.answer.dump();
  json r = wait(*started.job_id);
  ASSERT_TRUE(testing_support::next_event(queue)) << "the outcome event comes after every step of the job";
  EXPECT_EQ(r["status"], "error");
  // The reason is the SSH layer's (its wording depends on how the peer hung up).
  std::string reason = r.value("error", "");
  EXPECT_TRUE(str::starts_with(reason, "SSH connection")) << r.dump(2);
  std::string last = r["log"].back().get<std::string>();
  EXPECT_TRUE(str::ends_with(last, "Error: " + reason)) << r.dump(2);
  EXPECT_EQ(server.connections() - one_open, one_open) << "one session's attempts for the whole job";
  json history = json::parse(testing_support::read_file(deploy_history_file(tmp_ / "deploy_data")));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["job_id"], *started.job_id);
  EXPECT_EQ(history[0]["error"], reason);
}

}  // namespace
}  // namespace zom::deploy
