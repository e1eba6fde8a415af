// deploy_project through the execution gate against the target host: the project's deploy settings, the
// next version from the server's VERSION and the local history, and the attribution in the job record.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/tenant.h"
#include "services/agent_tools/gate.h"
#include "services/deploy/history.h"
#include "services/jobs/deploy_progress.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "services/services.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TargetHost;

// Runs a whole deploy against a real target host. SetUp lays out a project folder, its registry
// entry, an earlier deploy in the history and a VERSION file on the server, then builds the
// Services that the tools work on.
class DeployToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp here and the test body does not run, but TearDown still does, so it
    // has to cope with pointers that were never set.
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<testing_support::NetworkScope>(*target_);
    target_->start_web_server("caddy");
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    fs::copy(testing_support::fixture_path("framework_app"), project_, fs::copy_options::recursive);
    // The entry's id and slug differ on purpose: the test deploys by "shop", which matches the
    // slug "Shop" without regard to case, while the job record must carry the id "shop-id". The
    // deployConfig values are the ones checked later on the host.
    testing_support::write_file(
        tmp_ / "deploy_data" / "mcp_projects.json",
        json::array({{{"id", "shop-id"},
                      {"slug", "Shop"},
                      {"name", "Shop"},
                      {"projectFolder", project_.string()},
                      {"domain", "shop.example.test"},
                      {"port", 8031},
                      {"serverId", "conn_t"},
                      {"deployConfig", {{"remoteAppRoot", "/srv/shop"}, {"namespace", "shop_ns"}}}}})
            .dump(2));
    fs::create_directories(deploy::deploy_history_file(tmp_ / "deploy_data").parent_path());
    // The history says 1.5.0 and the server's VERSION says 1.4.2, so the two sources disagree. A
    // minor bump from 1.5.0 gives 1.6.0, from 1.4.2 it would give 1.5.0, and the result shows
    // which one was used.
    testing_support::write_file(
        deploy::deploy_history_file(tmp_ / "deploy_data"),
        json::array({{{"job_id", "old"}, {"status", "completed"}, {"app_project_id", "shop-id"}, {"version", "1.5.0"}}})
            .dump());
    ASSERT_EQ(target_->exec("mkdir -p /srv/shop && printf '1.4.2\\n' > /srv/shop/VERSION"), 0);
    // No TESSARYN_MODE; projects may lie in the test's folder; no VEK node answers.
    Environment settings;
    // These settings must be filled in before Services is built from them. The project folder lies
    // under the temporary folder, which is why that folder is named as an allowed root.
    settings.settings_dir = tmp_.path().string();
    settings.allowed_project_roots = tmp_.path().string();
    settings.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
    // SSH sessions trust the target's key.
    services_ = std::make_unique<Services>(json::object(), remote::testing::target_test_host(tmp_.path()), settings);
    // Needs the connection store inside services_, so it can only follow its construction.
    remote::testing::save_target_connection(services_->connections, *target_);
  }

  void TearDown() override {
    // Taken down in the reverse order of SetUp: Services goes while the host still exists, and the
    // network scope, which was built from the host, goes before it.
    services_.reset();
    net_.reset();
    target_.reset();
  }

  testing_support::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it; members are initialised in order of
  // declaration.
  fs::path project_ = tmp_ / "shop";
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
  std::unique_ptr<Services> services_;
};

TEST_F(DeployToolTest, AnAgentDeployUsesTheProjectsSettingsTheNextVersionAndItsRole) {
  std::ostringstream logged;
  // Attached before the first call, so that the password search at the end covers log lines from
  // the refused calls as well as from the deploy.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  log::add_sink(sink);
  // The caller writes `source`; the gate turns it into `execution_source`, and the job record
  // shows it as `initiated_by_source`.
  json ctx = {
      {"role_id", "deploy_agent"}, {"has_project", true}, {"has_server_connection", true}, {"source", "extension"}};
  json payload = {{"project_id", "shop"}, {"version_bump", "minor"}};
  // Without `confirmed` the gate refuses before it looks up a handler, so this call and the next
  // one start no job.
  EXPECT_EQ(execute_tool(*services_, "deploy_project", ctx, payload, {tenant::Tenant::local()})["error_code"],
            "confirmation_required");
  // The text "true" is not the JSON boolean true, and the gate accepts nothing but the boolean.
  payload["confirmed"] = "true";
  EXPECT_EQ(execute_tool(*services_, "deploy_project", ctx, payload, {tenant::Tenant::local()})["error_code"],
            "confirmation_required");
  payload["confirmed"] = true;
  // The answer comes back once the job has started, with its id; the deploy itself goes on in the
  // background.
  json started = execute_tool(*services_, "deploy_project", ctx, payload, {tenant::Tenant::local()});
  ASSERT_EQ(started["success"], true) << started.dump(2);
  EXPECT_EQ(started["data"]["status"], "started");
  std::string job_id = started["data"]["job_id"];

  // Polls five times a second for at most ten minutes. A deploy that is still running then fails
  // the status check below, with its record printed, instead of hanging the test.
  jobs::Table& table = services_->jobs.table(jobs::kDeployProgress);
  auto deadline = std::chrono::steady_clock::now() + 10min;
  while (table.is_active(job_id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  std::optional<json> record = table.get(job_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value("status", ""), "completed") << record->dump(2);
  EXPECT_EQ(record->value("initiated_by_role_id", ""), "deploy_agent");
  EXPECT_EQ(record->value("initiated_by_role_label", ""), "Deploy Agent");
  EXPECT_EQ(record->value("initiated_by_source", ""), "extension");
  EXPECT_EQ(record->value("app_project_id", json()), "shop-id");
  // 1.5.0 with the minor part raised and the patch part set to zero.
  EXPECT_EQ(record->value("effective_version", ""), "1.6.0");
  EXPECT_EQ(record->value("namespace", ""), "shop_ns");

  // Placed where the project says, nothing under /opt, the namespace in the app's environment.
  std::string out;
  EXPECT_NE(target_->exec("test -e /opt/shop"), 0);
  EXPECT_EQ(target_->exec("grep -h ZOM_APP_NAMESPACE /etc/shop/zom.env", &out), 0);
  EXPECT_NE(out.find("ZOM_APP_NAMESPACE=\"shop_ns\""), std::string::npos) << out;

  // The seeded "old" entry was there first, yet the new deploy is expected at index 0: the history
  // keeps the newest entry in front.
  json history = json::parse(std::ifstream(deploy::deploy_history_file(tmp_ / "deploy_data")));
  ASSERT_TRUE(history.is_array() && !history.empty());
  EXPECT_EQ(history[0].value("initiated_by_role_id", ""), "deploy_agent");
  EXPECT_EQ(history[0].value("version", ""), "1.6.0") << history[0].dump(2);
  EXPECT_EQ(history[0].value("user_note", ""), "Minor release via Tessaryn MCP") << history[0].dump(2);

  // A planner collects the diagnostics of the linked project without a confirmation, at its root.
  json diagnostics =
      execute_tool(*services_, "collect_diagnostics",
                   {{"role_id", "planner_agent"}, {"has_project", true}, {"has_server_connection", true}},
                   {{"project_id", "shop-id"}, {"log_lines", 60}}, {tenant::Tenant::local()});
  ASSERT_EQ(diagnostics["success"], true) << diagnostics.dump(2).substr(0, 2000);
  EXPECT_EQ(diagnostics["data"]["status"], "ok");
  EXPECT_NE(diagnostics["data"].dump().find("/srv/shop"), std::string::npos);

  // The saved password reached the deploy and shows nowhere.
  const std::string& password = target_->sudo_user().password;
  EXPECT_EQ(diagnostics.dump().find(password), std::string::npos);
  EXPECT_EQ(started.dump().find(password), std::string::npos);
  EXPECT_EQ(record->dump().find(password), std::string::npos);
  EXPECT_EQ(history.dump().find(password), std::string::npos);
  EXPECT_EQ(logged.str().find(password), std::string::npos);
  log::remove_sink(sink);
}

}  // namespace
}  // namespace zom::agent_tools
