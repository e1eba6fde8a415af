// The deploy door as another feature uses it: a deploy of the fixture project started in process (no HTTP),
// followed to its end through the typed job record, and the same record read over GET /progress/{id}.
#include "services/deploy/door.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <chrono>
#include <thread>

#include "base/tenant_testing.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/deploy/deploy_routes_testing.h"
#include "services/deploy/target_lock.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "services/services.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TargetHost;

// From the tests' source folder: __FILE__ is relative when ccache rewrites paths (CCACHE_BASEDIR).
fs::path fixture_dir() { return testing_support::fixture_path("framework_app"); }

class DeployDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<testing_support::NetworkScope>(*target_);  // the job's thread inherits it
    target_->start_web_server("caddy");
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    fs::copy(fixture_dir(), project_, fs::copy_options::recursive);
    // No TESSARYN_MODE; projects may lie in the test's folder.
    Environment settings;
    settings.settings_dir = tmp_.path().string();
    settings.allowed_project_roots = tmp_.path().string();
    // SSH sessions trust the target's key.
    services_ = std::make_unique<Services>(json::object(), remote::testing::target_test_host(tmp_.path()), settings);
    remote::testing::save_target_connection(services_->connections, *target_);
    deploy_testing::mount_deploy_routes(app_, *services_);
  }

  void TearDown() override {
    services_.reset();
    net_.reset();
    target_.reset();
  }

  DeployRequest request() const {
    return parse_deploy_request(json{{"host", target_->host()},
                                     {"port", target_->port()},
                                     {"username", target_->sudo_user().name},
                                     {"connection_id", "conn_t"},
                                     {"project_folder", project_.string()},
                                     {"remote_app_root", "/opt/door"},
                                     {"web_root", "/var/www/door"},
                                     {"service_name", "zom-door"},
                                     {"domain", "door.example.test"},
                                     {"namespace", "Door"},
                                     {"zom_port", 8023},
                                     {"source_mode", "direct_deploy"}});
  }

  json over_http(const std::string& method, const std::string& path) {
    http::Response res = app_.call(http::test_call(method, path));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  }
  json progress_over_http(const std::string& id) { return over_http("GET", "/api/deploy/progress/" + id); }

  // Waits until the deploy has let go of its target: its record is whole then.
  void wait_released(std::chrono::steady_clock::duration most) {
    std::string key = deploy_target_key(target_->host(), "/opt/door");
    auto deadline = std::chrono::steady_clock::now() + most;
    while (services_->deploy_targets.holder(key) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(services_->deploy_targets.holder(key)) << "the deploy did not end";
  }

  testing_support::TempDir tmp_;
  fs::path project_ = tmp_ / "project";
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
  std::unique_ptr<Services> services_;
  http::App app_;
};

TEST_F(DeployDoorTest, StartsADeployInProcessAndFollowsItsTypedRecordToTheEnd) {
  StartOutcome started = services_->deploy.start(
      request(), {.user = "agent-user", .role_id = "role-7", .role_label = "Release bot", .source = "agent"},
      tenant::Tenant::local());
  ASSERT_TRUE(started.job_id) << started.answer.dump();
  EXPECT_EQ(started.answer["status"], "started");

  // The same target is busy while the first deploy runs: a second start is refused with the busy answer.
  StartOutcome second = services_->deploy.start(request(), {}, tenant::Tenant::local());
  EXPECT_FALSE(second.job_id);
  EXPECT_EQ(second.http_status, 409);

  // The job has ended once its thread let go of the target: the record is whole then (the engine marks its
  // end before the flow adds the deployment address and the history).
  std::string key = deploy_target_key(target_->host(), "/opt/door");
  auto deadline = std::chrono::steady_clock::now() + 10min;
  while (services_->deploy_targets.holder(key) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(services_->deploy_targets.holder(key)) << "the deploy did not end";
  std::optional<DeployJob> job = services_->deploy.job(*started.job_id, tenant::Tenant::local());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->record.status, "completed") << job->record.to_json().dump(2);
  EXPECT_EQ(job->record.progress, 100);
  EXPECT_EQ(job->record.triggered_by_user, "agent-user");
  EXPECT_EQ(job->record.attribution.value("initiated_by_role_label", ""), "Release bot");
  EXPECT_EQ(job->record.namespace_, "Door");
  EXPECT_TRUE(job->record.deployment_url && !job->record.deployment_url->empty());
  EXPECT_FALSE(job->record.log.empty());

  // The route answers the same record the door read.
  json over_http = progress_over_http(*started.job_id);
  EXPECT_EQ(DeployJobRecord::from_json(over_http).to_json(), job->record.to_json());

  // It is listed, and a finished job cannot be cancelled.
  std::vector<DeployJob> all = services_->deploy.jobs(tenant::Tenant::local());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().id, *started.job_id);
  EXPECT_FALSE(services_->deploy.cancel(*started.job_id, tenant::Tenant::local()));

  // Another organisation's caller sees none of it.
  const tenant::Tenant stranger = tenant::TenantTesting::organisation("org-other");
  EXPECT_FALSE(services_->deploy.job(*started.job_id, stranger));
  EXPECT_FALSE(services_->deploy.cancel(*started.job_id, stranger));
}

// Cancel reaches a deploy whose engine runs: the remote command it waits on (the app's virtual environment
// set-up, held on the target while a control file exists) is ended on the server, the job ends "cancelled"
// well within the command's own time limit, and the next deploy of the same target runs to its end.
TEST_F(DeployDoorTest, CancelEndsTheRunningRemoteCommandAndTheNextDeployRuns) {
  testing_support::write_file(project_ / "server/zom/scripts/setup_venv.sh",
                              "set -euo pipefail\n"
                              "if [ -e /etc/hold-venv ]; then\n"
                              "  echo $$ > /tmp/venv-held.pid\n"
                              "  while [ -e /etc/hold-venv ]; do sleep 0.2; done\n"
                              "fi\n"
                              "python3 -m venv --without-pip .venv\n");
  ASSERT_EQ(target_->exec("touch /etc/hold-venv && rm -f /tmp/venv-held.pid"), 0);
  StartOutcome started = services_->deploy.start(request(), {.user = "operator"}, tenant::Tenant::local());
  ASSERT_TRUE(started.job_id) << started.answer.dump();
  const std::string id = *started.job_id;

  // The engine has reached the server and the held command runs there.
  auto held_deadline = std::chrono::steady_clock::now() + 10min;
  bool held = false;
  while (!(held = target_->exec("test -s /tmp/venv-held.pid") == 0) &&
         std::chrono::steady_clock::now() < held_deadline &&
         services_->deploy.job(id, tenant::Tenant::local())->record.active())
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(held) << services_->deploy.job(id, tenant::Tenant::local())->record.to_json().dump(2);
  // Running, not a zombie left for its reaper.
  const std::string alive = "ps -o stat= -p \"$(cat /tmp/venv-held.pid)\" | grep -qv '^Z'";
  ASSERT_EQ(target_->exec(alive), 0);

  // Another organisation cannot cancel it; the owner can, through the route.
  EXPECT_FALSE(services_->deploy.cancel(id, tenant::TenantTesting::organisation("org-other")));
  EXPECT_EQ(over_http("POST", "/api/deploy/cancel/" + id)["cancelled"], true);

  // The job ends long before the command's time limit (30 min), and the command is gone from the server
  // while its control file still holds it.
  wait_released(2min);
  json r = progress_over_http(id);
  EXPECT_EQ(r["status"], "cancelled") << r.dump(2);
  EXPECT_EQ(r["error"], "Cancelled by user.");
  EXPECT_NE(r["log"].dump().find("[cancelled] Stopped by user (SSH session closed)."), std::string::npos) << r.dump(2);
  bool gone = false;
  auto gone_deadline = std::chrono::steady_clock::now() + 1min;
  while (!(gone = target_->exec(alive) != 0) && std::chrono::steady_clock::now() < gone_deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone) << "the held command still runs on the server";
  EXPECT_EQ(target_->exec("test -e /etc/hold-venv"), 0);
  // A finished job is cancelled no more.
  EXPECT_EQ(over_http("POST", "/api/deploy/cancel/" + id)["cancelled"], false);

  // The target is free: the next deploy runs to its end.
  ASSERT_EQ(target_->exec("rm -f /etc/hold-venv"), 0);
  StartOutcome next = services_->deploy.start(request(), {.user = "operator"}, tenant::Tenant::local());
  ASSERT_TRUE(next.job_id) << next.answer.dump();
  wait_released(10min);
  json done = progress_over_http(*next.job_id);
  EXPECT_EQ(done["status"], "completed") << done.dump(2);
}

TEST(DeployJobRecordTest, ReadsAndWritesTheStoredShape) {
  json stored = {{"status", "in_progress"},
                 {"progress", 40},
                 {"current", "Installing code"},
                 {"total", 32},
                 {"completed", 13},
                 {"log", {"[10:00:00] a", 7, "[10:00:01] b"}},
                 {"started_at", "2026-01-01T00:00:00.000000"},
                 {"namespace", "Shop"},
                 {"app_project_id", nullptr},
                 {"deploy_frontend", true},
                 {"initiated_by_source", "agent"},
                 {"effective_version", nullptr},
                 {"custom_member", {{"kept", true}}}};
  DeployJobRecord r = DeployJobRecord::from_json(stored);
  EXPECT_TRUE(r.active());
  EXPECT_EQ(r.progress, 40);
  EXPECT_EQ(r.log, (std::vector<std::string>{"[10:00:00] a", "[10:00:01] b"}));  // a non-text line is skipped
  EXPECT_EQ(r.app_project_id, json(nullptr));
  EXPECT_FALSE(r.effective_version);
  EXPECT_EQ(r.other, (json{{"custom_member", {{"kept", true}}}}));
  EXPECT_EQ(r.to_json()["custom_member"], stored["custom_member"]);

  // Not an object, or members of the wrong type: absent, never a throw.
  for (const json& odd : {json::array({1}), json("completed"), json{{"status", 3}, {"progress", "x"}}}) {
    DeployJobRecord o = DeployJobRecord::from_json(odd);
    EXPECT_EQ(o.status, "");
    EXPECT_FALSE(o.progress);
    EXPECT_FALSE(o.active());
  }
}

}  // namespace
}  // namespace zom::deploy
