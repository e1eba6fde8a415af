// The deploy door as another feature uses it: a deploy of the fixture project started in process (no HTTP),
// followed to its end through the typed job record, and the same record read over GET /progress/{id}.
#include "services/deploy/door.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <chrono>
#include <thread>

#include "base/tenant_testing.h"
#include "http/app.h"
#include "services/deploy/deploy_routes_testing.h"
#include "services/deploy/target_lock.h"
#include "services/remote/connections.h"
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
    env_ = std::make_unique<testing_support::ScopedEnv>(std::vector<testing_support::ScopedEnv::Var>{
        {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "known_hosts").string()},
        {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
        {"TESSARYN_MODE", std::nullopt},
        {"TESSARYN_SETTINGS_DIR", tmp_.path().string()},
        {"TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").string()},
        {"TESSARYN_ALLOWED_PROJECT_ROOTS", tmp_.path().string()},
        {lockwyn::kKeyEnvVar, "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc="}});
    fs::copy(fixture_dir(), project_, fs::copy_options::recursive);
    remote::connections::save_connections_from_api(json{{"conn_t",
                                                         {{"name", "target"},
                                                          {"host", target_->host()},
                                                          {"port", target_->port()},
                                                          {"username", target_->sudo_user().name},
                                                          {"password", target_->sudo_user().password}}}},
                                                   tenant::Tenant::local());
    services_ = std::make_unique<Services>(json::object());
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

  json progress_over_http(const std::string& id) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/deploy/progress/" + id;
    req.client = "127.0.0.1";
    req.headers.emplace_back("Host", "127.0.0.1:8000");
    http::Response res = app_.handle(req);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  }

  testing_support::TempDir tmp_;
  fs::path project_ = tmp_ / "project";
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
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
