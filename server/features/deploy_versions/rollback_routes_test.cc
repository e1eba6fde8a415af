// Project rollbacks end to end on the target host (tests/target_host): two real framework deploys of
// a copy of tests/fixtures/framework_app, then the snapshot listing and rollbacks through the deploy
// routes, called from a thread in the target's network (the job threads it starts inherit it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/environment_testing.h"
#include "base/paths.h"
#include "base/strings.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/deploy/deploy_routes_testing.h"
#include "services/deploy/framework_engine.h"
#include "services/deploy/rollback.h"
#include "services/deploy/target_lock.h"
#include "services/events/event_bus.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/projects/registry.h"
#include "services/remote/connections.h"
#include "services/remote/messages.h"
#include "services/remote/target_connection_testing.h"
#include "support/event_queue.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::NetworkScope;
using testing_support::TargetHost;

fs::path fixture_dir() { return testing_support::fixture_path("framework_app"); }

class RollbackRoutesTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory(fixture_dir())) GTEST_SKIP() << "no fixture at " << fixture_dir();
    target_ = std::make_unique<TargetHost>();
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    // A local backend laid out in the temporary folder, its instance settings there too; its SSH
    // sessions trust the target's key.
    Environment settings = env_testing::settings_under(tmp_.path());
    settings.settings_dir = tmp_.path().string();
    services_ = std::make_unique<Services>(json::object(), remote::testing::target_test_host(tmp_.path()), settings);
    project_ = tmp_ / "project";
    fs::copy(fixture_dir(), project_, fs::copy_options::recursive);
    deploy_testing::mount_deploy_routes(app_, *services_);
    services_->connections.save_raw({{"c1",
                                      {{"name", "target"},
                                       {"host", target_->host()},
                                       {"port", target_->port()},
                                       {"username", target_->sudo_user().name},
                                       {"password", target_->sudo_user().password}}}});
  }
  void TearDown() override {
    if (services_) services_->jobs.shutdown(30s);
  }

  deploy_kit::DeployOptions shop() const {
    deploy_kit::DeployOptions o;
    o.project_folder = project_.string();
    o.remote_app_root = "/opt/shop";
    o.web_root = "/var/www/shop";
    o.service_name = "zom-shop";
    o.domain = "shop.test";
    o.namespace_name = "Shop";
    o.zom_port = 8020;
    return o;
  }

  remote::SSHCredentials creds() const { return remote::testing::target_credentials(*target_, target_->sudo_user()); }
  // Quick health checks; the engine's own sessions take the context's SSH settings.
  EngineParams quick() const {
    EngineParams p;
    p.ssh = services_->remote;
    p.health_initial_delay = 1s;
    p.health_interval = 1s;
    p.health_attempts = 5;
    p.env = services_->env;
    p.folders = services_->paths;
    return p;
  }

  DeployResult deploy(const deploy_kit::DeployOptions& o) {
    DeployResult r;
    std::thread t([&] {
      NetworkScope scope(*target_);
      r = perform_deploy(creds(), o, nullptr, quick());
      EXPECT_EQ(r.status, "ok") << r.error.value_or("");
    });
    t.join();
    return r;
  }

  // A deploy of the project with its front page titled `title`, leaving the VERSION files the deploy
  // job writes after a deploy (the application root's and the web root's).
  void deploy_version(const std::string& title, const std::string& version) {
    std::string build = testing_support::read_file(project_ / "build.mjs");
    static const std::string kTitle = "<title>";
    auto from = build.find(kTitle) + kTitle.size();
    build.replace(from, build.find("</title>") - from, title);
    testing_support::write_file(project_ / "build.mjs", build);
    DeployResult r = deploy(shop());
    EXPECT_FALSE(r.health_check_failed) << title;
    sh("printf '" + version + "\\n' > /opt/shop/VERSION && printf '" + version + "\\n' > /var/www/shop/VERSION");
  }

  // The status of the site's front page through the web server (https, else http).
  std::string front_status() {
    std::string code;
    target_->exec(
        "c=$(curl -ks -o /dev/null -w '%{http_code}' --max-time 10 --resolve shop.test:443:127.0.0.1 "
        "https://shop.test/); [ \"$c\" != 000 ] || c=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "
        "--resolve shop.test:80:127.0.0.1 http://shop.test/); printf %s \"$c\"",
        &code);
    return code;
  }

  // The site's front page as the web server serves it.
  std::string front_page() {
    std::string out;
    target_->exec(
        "curl -ks --max-time 10 --resolve shop.test:443:127.0.0.1 https://shop.test/ || "
        "curl -s --max-time 10 --resolve shop.test:80:127.0.0.1 http://shop.test/",
        &out);
    return out;
  }

  // A route called from the target's network.
  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr) {
    std::pair<int, json> out;
    std::thread t([&] {
      NetworkScope scope(*target_);
      http::Response res = app_.call(http::test_call(method, target, body));
      out = {res.status, json::parse(res.body, nullptr, false)};
    });
    t.join();
    return out;
  }

  json rollback_body(const std::string& web_root = "/var/www/shop") const {
    return {{"host", target_->host()},
            {"port", target_->port()},
            {"username", target_->sudo_user().name},
            {"password", target_->sudo_user().password},
            {"project_folder", project_.string()},
            {"remote_app_root", "/opt/shop/"},
            {"web_root", web_root},
            {"service_name", "zom-shop"},
            {"domain", "shop.test"},
            {"namespace", "Shop"},
            {"zom_port", 8020}};
  }

  // Starts a rollback and waits for its record to end.
  json roll_back(const std::string& snapshot, const std::string& version = "") {
    auto [status, answer] = call("POST",
                                 "/api/deploy/connections/c1/projects/p1/rollback?snapshotFilename=" + snapshot +
                                     (version.empty() ? "" : "&version=" + version),
                                 rollback_body());
    EXPECT_EQ(status, 200) << answer.dump();
    if (status != 200) return answer;
    std::string id = answer["job_id"];
    jobs::Table& table = services_->jobs.table(jobs::kDeployProgress);
    for (int i = 0; i < 600 && table.is_active(id); ++i) std::this_thread::sleep_for(100ms);
    return call("GET", "/api/deploy/progress/" + id).second;
  }

  std::string sh(const std::string& script) {
    std::string out;
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }
  // How many times the service was stopped so far.
  int stops() { return std::stoi(str::trim(sh("grep -c 'stop zom-shop' /var/log/fake-systemctl.log || true"))); }

  testing_support::TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  fs::path project_;
  std::unique_ptr<Services> services_;
  http::App app_;
};

// A server whose host key this backend does not trust: the listing and the version files answer the
// refusal with its text (the fix is the operator's), never a server fault.
TEST_F(RollbackRoutesTarget, AnUntrustedHostKeyIsAnsweredAsTheRefusal) {
  testing_support::write_file(tmp_ / "known_hosts", "");
  const std::string refusal = remote::messages::host_key_message(target_->host(), target_->port());
  for (const std::string route : {"/api/deploy/connections/c1/projects/p1/rollbacks?remote_app_root=/opt/shop",
                                  "/api/deploy/remote-version?conn_id=c1&remote_app_root=/opt/shop"}) {
    auto [status, answer] = call("GET", route);
    EXPECT_EQ(status, 409) << route << " " << answer.dump();
    EXPECT_EQ(answer["error"], refusal) << route;
  }
  auto [status, answer] = call("POST", "/api/deploy/remote-version",
                               {{"conn_id", "c1"}, {"remote_app_root", "/opt/shop"}, {"version", "2"}});
  EXPECT_EQ(status, 409) << answer.dump();
  EXPECT_EQ(answer["error"], refusal);
}

TEST_F(RollbackRoutesTarget, RollsBackToTheEarlierDeployAndRefusesBadSnapshots) {
  // Two deploys; the second adds new.txt to the web root.
  deploy(shop());
  const std::string state =
      "find /var/www/shop /opt/shop/server/zom -path '*/.venv' -prune -o -print | sort | "
      "xargs -d '\\n' md5sum 2>/dev/null; find /var/www/shop /opt/shop/server/zom | wc -l";
  std::string after_first = sh(state);
  testing_support::write_file(project_ / "dist" / "new.txt", "later\n");
  deploy_kit::DeployOptions second = shop();
  second.rebuild_frontend = false;
  second.deploy_backend = false;
  deploy(second);
  ASSERT_EQ(sh("cat /var/www/shop/new.txt"), "later\n");
  sh("echo kept > /var/lib/shop/data/marker.txt");
  std::string data_before = sh("find /var/lib/shop | sort; cat /var/lib/shop/data/marker.txt");

  // The listing: both snapshots, newest first, the same with and without a trailing "/".
  auto [ls_status, listing] =
      call("GET", "/api/deploy/connections/c1/projects/p1/rollbacks?remote_app_root=/opt/shop/");
  ASSERT_EQ(ls_status, 200) << listing.dump();
  ASSERT_EQ(listing["rollbacks"].size(), 2u) << listing.dump(2);
  EXPECT_EQ(call("GET", "/api/deploy/connections/c1/projects/p1/rollbacks?remote_app_root=/opt/shop").second, listing);
  EXPECT_EQ(call("GET", "/api/deploy/connections/nope/projects/p1/rollbacks?remote_app_root=/opt/shop").first, 404);
  std::string newest = listing["rollbacks"][0]["filename"];

  // Refusals before anything stops: a name that is no snapshot, a truncated archive, one with a
  // file outside both folders; and roots that are system or shared folders (422, no job).
  sh("cd /opt/shop/.tessaryn-rollbacks && head -c 100 " + newest +
     " > tessaryn-code-cut.tar.gz && mkdir -p /tmp/x/etc/cron.d && echo x > /tmp/x/etc/cron.d/x && "
     "tar -czf tessaryn-code-cron.tar.gz -C /tmp/x etc/cron.d/x && rm -rf /tmp/x");
  int stops_before = stops();
  struct Refusal {
    std::string name, error;
  } refusals[] = {
      {"../x.tar.gz", "Snapshot ../x.tar.gz not found on server."},
      {"tessaryn-code-none.tar.gz", "Snapshot tessaryn-code-none.tar.gz not found on server."},
      {"tessaryn-code-cut.tar.gz", "Snapshot tessaryn-code-cut.tar.gz is damaged or unreadable."},
      {"tessaryn-code-cron.tar.gz",
       "Snapshot tessaryn-code-cron.tar.gz holds files outside the web root and the framework folder."},
  };
  for (const auto& r : refusals) {
    json record = roll_back(r.name);
    EXPECT_EQ(record["status"], "error") << record.dump(2);
    EXPECT_EQ(record["error"], r.error);
  }
  EXPECT_EQ(stops(), stops_before) << "nothing was stopped";
  EXPECT_EQ(sh("cat /var/www/shop/new.txt"), "later\n");
  EXPECT_NE(sh("test -e /etc/cron.d/x && echo there || echo absent"), "there\n");
  for (const std::string& root : {std::string("/"), std::string("/var/www")}) {
    auto [status, answer] =
        call("POST", "/api/deploy/connections/c1/projects/p1/rollback?snapshotFilename=" + newest, rollback_body(root));
    EXPECT_EQ(status, 422) << root << " " << answer.dump();
  }

  // A rollback while another job holds the target answers 409 and makes no job.
  jobs::Table& table = services_->jobs.table(jobs::kDeployProgress);
  std::string key = deploy_target_key(target_->host(), "/opt/shop");
  ASSERT_TRUE(services_->deploy_targets.acquire(table, key, "busy-holder", {{"status", "in_progress"}},
                                                tenant::Tenant::local()));
  std::size_t jobs_before = table.size();
  auto [busy_status, busy] =
      call("POST", "/api/deploy/connections/c1/projects/p1/rollback?snapshotFilename=" + newest, rollback_body());
  EXPECT_EQ(busy_status, 409);
  EXPECT_EQ(busy["error"], "A deployment or rollback is already in progress for /opt/shop/ on " + target_->host() +
                               ". Wait for it to finish before starting another.");
  EXPECT_EQ(table.size(), jobs_before);
  services_->deploy_targets.abandon(table, key, "busy-holder", "test over");

  // The rollback to the earlier deploy.
  auto events = services_->events.subscribe("deploy:lifecycle");
  sh(": > /var/log/fake-systemctl.log");
  json done = roll_back(newest);
  ASSERT_EQ(done["status"], "completed") << done.dump(2);
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["current"], "Rollback complete");
  EXPECT_EQ(done["completed"], "Rollback complete");
  EXPECT_EQ(sh(state), after_first) << "the web root and framework folder are the snapshot's";
  EXPECT_EQ(sh("find /var/lib/shop | sort; cat /var/lib/shop/data/marker.txt"), data_before);
  std::vector<std::string> calls;
  for (const auto& l : str::split(sh("cat /var/log/fake-systemctl.log"), '\n'))
    if (l.find("zom-shop") != std::string::npos) calls.push_back(l);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[0].find("stop"), std::string::npos) << calls[0];
  EXPECT_NE(calls.back().find("is-active"), std::string::npos) << calls.back();
  EXPECT_NE(calls[calls.size() - 2].find("start"), std::string::npos) << calls[calls.size() - 2];
  auto event = testing_support::next_event(events);  // published after the record ends
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["event"], "deploy_success");
  EXPECT_EQ(event->payload["project_id"], "p1");
  EXPECT_EQ(event->payload["project_name"], "Shop");
  EXPECT_FALSE(events->try_get()) << "one event";
  EXPECT_EQ(call("GET", "/api/deploy/history").second["total"], 0) << "a rollback writes no history";
  EXPECT_EQ(done.dump().find(target_->sudo_user().password), std::string::npos);
}

// Three deploys that each change the front page. Every deploy snapshots the server before it changes
// anything, so the snapshot v3 took holds v2 and the one v2 took holds v1: putting each back serves
// its page, runs its service and names its version in VERSION (from the snapshot's web root, else
// from the caller's record). A snapshot whose unit program is gone after the unpack, and a service
// that never answers /health, are not reported as a plain success.
TEST_F(RollbackRoutesTarget, EachSnapshotPutsBackTheVersionItHoldsAndFailuresAreNotSuccesses) {
  deploy_version("Shop v1", "0.0.1");
  deploy_version("Shop v2", "0.0.2");
  deploy_version("Shop v3", "0.0.3");
  ASSERT_NE(front_page().find("Shop v3"), std::string::npos) << front_page();
  auto [ls_status, listing] = call("GET", "/api/deploy/connections/c1/projects/p1/rollbacks?remote_app_root=/opt/shop");
  ASSERT_EQ(ls_status, 200) << listing.dump();
  ASSERT_EQ(listing["rollbacks"].size(), 3u) << listing.dump(2);
  std::string holds_v2 = listing["rollbacks"][0]["filename"];
  std::string holds_v1 = listing["rollbacks"][1]["filename"];

  json to_v2 = roll_back(holds_v2, "0.0.2");
  ASSERT_EQ(to_v2["status"], "completed") << to_v2.dump(2);
  EXPECT_FALSE(to_v2.contains("health_check_failed")) << to_v2.dump(2);
  EXPECT_EQ(to_v2["version"], "0.0.2");
  EXPECT_NE(front_page().find("Shop v2"), std::string::npos) << front_page();
  EXPECT_EQ(sh("cat /opt/shop/VERSION"), "0.0.2\n");
  EXPECT_EQ(sh("systemctl is-active zom-shop"), "active\n");

  // No version given: the snapshot's own web root names it.
  json to_v1 = roll_back(holds_v1);
  ASSERT_EQ(to_v1["status"], "completed") << to_v1.dump(2);
  EXPECT_NE(front_page().find("Shop v1"), std::string::npos) << front_page();
  EXPECT_EQ(sh("cat /opt/shop/VERSION"), "0.0.1\n");

  // A snapshot without the unit's program (the framework folder's virtual environment is gone).
  sh("set -e; d=$(mktemp -d); tar -xzf /opt/shop/.tessaryn-rollbacks/" + holds_v2 +
     " -C \"$d\"; rm -rf \"$d/opt/shop/server/zom/.venv\"; tar -czf "
     "/opt/shop/.tessaryn-rollbacks/tessaryn-code-noprogram.tar.gz -C \"$d\" var/www/shop opt/shop/server/zom; "
     "rm -rf \"$d\"");
  json broken = roll_back("tessaryn-code-noprogram.tar.gz", "0.0.2");
  EXPECT_EQ(broken["status"], "error") << broken.dump(2);
  EXPECT_EQ(broken["error"], "Service zom-shop is not active after the rollback.");
  EXPECT_NE(broken["log"].dump().find("service> "), std::string::npos) << "the status and journal are shown";

  // The service runs but never answers /health on the port the request names: the rollback ends as
  // a deploy whose health check failed does.
  RollbackParams params;
  params.engine = quick();
  params.engine.health_attempts = 2;
  deploy_kit::DeployOptions elsewhere = shop();
  elsewhere.zom_port = 8099;
  RollbackResult unhealthy;
  std::thread t([&] {
    NetworkScope scope(*target_);
    unhealthy = perform_project_rollback(creds(), elsewhere, holds_v2, nullptr, {}, params);
  });
  t.join();
  EXPECT_EQ(unhealthy.status, "ok") << unhealthy.error.value_or("");
  EXPECT_TRUE(unhealthy.health_check_failed);
  EXPECT_EQ(unhealthy.log.back().substr(11), "Project rollback complete, but the health check failed.");

  // A project whose name, and so its folders, is far too long still has a History and a snapshot list.
  std::string huge = "/opt/" + std::string(3060, 's');
  projects::sync_projects(services_->projects, json::array({json{{"id", "p-long"},
                                                                 {"name", std::string(3060, 'S')},
                                                                 {"serverId", "c1"},
                                                                 {"deployConfig", {{"remoteAppRoot", huge}}}}}));
  auto [history_status, history] = call("GET", "/api/deploy/history?app_project_id=p-long");
  EXPECT_EQ(history_status, 200) << history.dump();
  auto [long_status, long_list] =
      call("GET", "/api/deploy/connections/c1/projects/p-long/rollbacks?remote_app_root=" + huge);
  EXPECT_EQ(long_status, 200) << long_list.dump();
  EXPECT_EQ(long_list["rollbacks"], json::array());
}

// A rollback writes no history, so the deploy after it snapshots the version the rollback put back,
// not the one the history names before it: each snapshot's name says which version it holds (the
// server's VERSION when the deploy or the rollback took it), and putting that snapshot back serves
// that version. A rollback snapshots what it replaces, so the version it left can be put back again.
TEST_F(RollbackRoutesTarget, ASnapshotNamesTheVersionItHoldsAcrossARollbackAndTheNextDeploy) {
  deploy_version("Shop v1", "0.0.1");
  deploy_version("Shop v2", "0.0.2");
  deploy_version("Shop v3", "0.0.3");
  auto listed = [&] {
    auto [status, listing] = call("GET", "/api/deploy/connections/c1/projects/p1/rollbacks?remote_app_root=/opt/shop");
    EXPECT_EQ(status, 200) << listing.dump();
    return listing["rollbacks"];
  };
  json before = listed();
  ASSERT_EQ(before.size(), 3u) << before.dump(2);
  EXPECT_EQ(before[0]["version"], "0.0.2") << before.dump(2);
  EXPECT_EQ(before[1]["version"], "0.0.1") << before.dump(2);
  EXPECT_FALSE(before[2].contains("version")) << "the first deploy found no VERSION: " << before.dump(2);
  EXPECT_NE(before[0]["filename"].get<std::string>().find("tessaryn-code-v0.0.2-"), std::string::npos);

  json to_v2 = roll_back(before[0]["filename"], "0.0.2");
  ASSERT_EQ(to_v2["status"], "completed") << to_v2.dump(2);
  // The rollback snapshotted v3, which it replaced: the way forward.
  json reverted = listed();
  ASSERT_EQ(reverted.size(), 4u) << reverted.dump(2);
  EXPECT_EQ(reverted[0]["version"], "0.0.3") << reverted.dump(2);
  deploy_version("Shop v4", "0.0.4");

  // v4's deploy snapshotted v2 (what ran), and its name says so.
  json after = listed();
  ASSERT_EQ(after.size(), 5u) << after.dump(2);
  EXPECT_EQ(after[0]["version"], "0.0.2") << after.dump(2);
  EXPECT_EQ(after[1]["version"], "0.0.3") << after.dump(2);

  // Each named snapshot puts back the version its name gives, v3 (a revert forward) included.
  struct Case {
    std::string filename, version, title;
  } cases[] = {{after[0]["filename"], "0.0.2", "Shop v2"},
               {after[1]["filename"], "0.0.3", "Shop v3"},
               {after[3]["filename"], "0.0.1", "Shop v1"}};
  ASSERT_EQ(after[3]["version"], "0.0.1") << after.dump(2);
  for (const auto& c : cases) {
    json done = roll_back(c.filename);
    ASSERT_EQ(done["status"], "completed") << c.filename << done.dump(2);
    EXPECT_EQ(done["version"], c.version) << c.filename;
    EXPECT_NE(front_page().find(c.title), std::string::npos) << c.filename << front_page();
    EXPECT_EQ(sh("cat /opt/shop/VERSION"), c.version + "\n");
  }
  // Older names without a version still list, dated by their name, and restore.
  sh("cd /opt/shop/.tessaryn-rollbacks && cp " + after[0]["filename"].get<std::string>() +
     " tessaryn-code-20200101T000000Z.tar.gz");
  json old_style = listed();
  ASSERT_EQ(old_style.back()["filename"], "tessaryn-code-20200101T000000Z.tar.gz") << old_style.dump(2);
  EXPECT_EQ(old_style.back()["date"], "2020-01-01T00:00:00Z");
  EXPECT_FALSE(old_style.back().contains("version"));
  json restored = roll_back("tessaryn-code-20200101T000000Z.tar.gz");
  ASSERT_EQ(restored["status"], "completed") << restored.dump(2);
  EXPECT_NE(front_page().find("Shop v2"), std::string::npos) << front_page();
}

// The backend runs with umask 077; what a deploy ships must still be readable by the web server, and a
// front page the web server refuses is a failed health check, not a success.
TEST_F(RollbackRoutesTarget, AShippedSiteIsReadableAndAFrontPageTheServerRefusesFailsTheHealthCheck) {
  mode_t before = ::umask(077);
  DeployResult first = deploy(shop());
  EXPECT_FALSE(first.health_check_failed);
  EXPECT_EQ(sh("stat -c '%A' /var/www/shop"), "drwxr-xr-x\n");
  EXPECT_EQ(sh("find /var/www/shop -mindepth 1 \\( -type d ! -perm 755 \\) -o \\( -type f ! -perm 644 \\) -print"), "");
  EXPECT_NE(front_page().find("<div id=\"app\">"), std::string::npos) << front_page();
  EXPECT_EQ(front_status(), "200");
  // No certificate on the target: the site is HTTP-only, and the bundle calls the API over http.
  const std::string bundle = sh("cat /var/www/shop/assets/app-*.js");
  EXPECT_NE(bundle.find("\"VITE_ZOM_API_URL\": \"http://shop.test\""), std::string::npos) << bundle;
  EXPECT_EQ(bundle.find("https://shop.test"), std::string::npos) << bundle;

  // The web server's user may no longer reach the web root.
  sh("chmod 700 /var/www");
  DeployResult refused = deploy(shop());
  ::umask(before);
  EXPECT_TRUE(refused.health_check_failed);
  std::string log;
  for (const auto& line : refused.log) log += line + "\n";
  // Without certificates the site is HTTP-only; nginx answers what it cannot read with 403 or 500.
  EXPECT_NE(log.find("Front page check FAILED: http://shop.test/ answered " + front_status() + "."), std::string::npos)
      << log;
  EXPECT_GE(std::stoi(front_status()), 400);
}

}  // namespace
}  // namespace zom::deploy
