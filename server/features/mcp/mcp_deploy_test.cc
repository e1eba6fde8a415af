// The deploy tools through the MCP endpoint of the built backend, against the target host: the gate's
// refusals and roles, a deploy and its status, health warnings, and a rollback that puts the first
// deploy's code back. The official MCP client makes the calls; curl follows the jobs.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "features/mcp/mcp_client_testing.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing_support::TargetHost;

// Runs one long deploy scenario on a target host and a backend that live as long as the fixture.
// SetUp writes the saved connection and the project registry before the backend starts with their
// folder in its environment. The test then sends batches through calls() or call(), polls started
// jobs with wait_for(), reads plain HTTP routes with route() and inspects the target's disk with
// sh(). Later steps build on earlier ones: the first job's id and file hashes are what the
// rollback is measured against.
const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";

class McpDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before anything is built, so on a skipped run TearDown resets three null
    // pointers, which does nothing.
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!testing::sdk_available()) GTEST_SKIP() << "the MCP client is not installed in tests/mcp";
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<testing_support::NetworkScope>(*target_);
    target_->start_web_server("caddy");
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    fs::copy(testing_support::fixture_path("framework_app"), project_, fs::copy_options::recursive);
    // In the deploy-data folder of the backend under test, sealed with the key it is handed.
    remote::testing::save_target_connection(
        remote::SavedConnections(tmp_ / "deploy_data", lockwyn::Keyring::with_key(kSecretsKey)), *target_);
    // Each project stops at a different point: shop has everything a deploy needs, lonely has a
    // folder but no server, bare has neither server, domain nor folder. Shop's id and slug differ,
    // so the test can address it by either.
    testing_support::write_file(
        tmp_ / "deploy_data" / "mcp_projects.json",
        json::array({{{"id", "shop-id"},
                      {"slug", "shop"},
                      {"name", "Shop"},
                      {"projectFolder", project_.string()},
                      {"domain", "shop.example.test"},
                      {"port", 8031},
                      {"serverId", "conn_t"}},
                     {{"id", "lonely"}, {"name", "Lonely"}, {"projectFolder", project_.string()}},
                     {{"id", "bare"}, {"name", "Bare"}}})
            .dump(2));
    testing_support::BackendOptions o;
    o.env = {{"TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").string()}, {lockwyn::kKeyEnvVar, kSecretsKey},
             {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "known_hosts").string()},      {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
             {"TESSARYN_ALLOWED_PROJECT_ROOTS", tmp_.path().string()},      {"TESSARYN_MODE", std::nullopt}};
    // Started last, so the connection, registry and known_hosts files named by its environment are
    // already on disk.
    backend_ = std::make_unique<testing_support::Backend>(o);
  }

  void TearDown() override {
    // Reverse order of SetUp: the backend goes before the host it talks to, and net_ before the
    // target it was built from.
    backend_.reset();
    net_.reset();
    target_.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(backend_->port()) + "/mcp"; }

  // The tools' answers of one client run, in order.
  std::vector<json> calls(const json& list) {
    json out = testing::run_sdk_http(url(), tmp_.path(), list);
    EXPECT_FALSE(out.contains("connectError")) << out.dump();
    std::vector<json> answers;
    for (const auto& c : out.value("calls", json::array())) {
      if (!c.contains("result")) {
        // A call without a result still takes a slot, as a null value, so the answers after it
        // keep the index of their call.
        ADD_FAILURE() << c.dump();
        answers.push_back(json());
        continue;
      }
      // isError concerns the MCP call, not the tool's verdict: a refused deploy also arrives with
      // isError false and says "status": "error" inside its text.
      EXPECT_EQ(c["result"]["isError"], false) << c.dump();
      answers.push_back(json::parse(c["result"]["content"][0]["text"].get<std::string>()));
    }
    return answers;
  }
  json call(const std::string& name, const json& args) { return calls({{{"name", name}, {"arguments", args}}})[0]; }

  // The job's status answer once it has ended, asked with curl.
  json wait_for(const std::string& job_id) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "deploy.status"}, {"arguments", {{"deploy_id", job_id}}}}}};
    auto deadline = std::chrono::steady_clock::now() + 10min;
    json status;
    while (std::chrono::steady_clock::now() < deadline) {
      auto a = testing_support::curl(
          {"-X", "POST", url(), "-H", "Content-Type: application/json", "--data-binary", body.dump()});
      // Parsing without exceptions turns an empty or broken body into a discarded value, so a
      // failed poll is simply tried again after 500 ms until the deadline.
      json r = json::parse(a.body, nullptr, false);
      if (!r.is_discarded() && r.contains("result")) {
        status = json::parse(r["result"]["content"][0]["text"].get<std::string>());
        // Callers get the inner deployment object, so they read ["status"] directly. An ended job
        // may have failed; each caller checks for "completed" itself.
        if (status["deployment"]["completed"] == true) return status["deployment"];
      }
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "job " << job_id << " did not end: " << status.dump(2);
    return status;
  }

  json route(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> args = {"-X", method, "http://127.0.0.1:" + std::to_string(backend_->port()) + path};
    // A null body, the default, sends no data and no content type, which suits the GET of the
    // history.
    if (!body.is_null())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    auto a = testing_support::curl(args);
    return json::parse(a.body, nullptr, false);
  }

  std::string sh(const std::string& script) {
    std::string out;
    // The script has to exit with 0, so a check whose answer may be "no" must turn that into
    // output, as the new.txt check does with its || branch.
    EXPECT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
    return out;
  }

  testing_support::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path project_ = tmp_ / "shop";
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
  std::unique_ptr<testing_support::Backend> backend_;
};

TEST_F(McpDeployTest, GatedDeploysTheirStatusHealthAndARealRollback) {
  // The order matters, since the answers are checked by index. "latest" is asked once before any
  // job exists (index 3) and once right after the only start that goes through (index 5), while
  // that job should still be running.
  std::vector<json> first = calls({
      {{"name", "deploy.start"}, {"arguments", {{"project_id", "shop"}, {"role_id", "observer_agent"}}}},
      {{"name", "deploy.start"}, {"arguments", {{"project_id", "shop"}, {"role_id", "ghost"}}}},
      {{"name", "deploy.start"}, {"arguments", {{"project_id", "lonely"}}}},
      {{"name", "deploy.status"}, {"arguments", {{"deploy_id", "latest"}}}},
      {{"name", "deploy.validate"}, {"arguments", {{"project_id", "bare"}}}},
      {{"name", "deploy.start"}, {"arguments", {{"project_id", "shop"}, {"role_id", "deploy_agent"}}}},
      {{"name", "deploy.status"}, {"arguments", {{"deploy_id", "latest"}}}},
      // The names the agent guidance writes with underscores answer as the dotted ones.
      {{"name", "deploy_validate"}, {"arguments", {{"project_id", "bare"}}}},
      {{"name", "projects_get"}, {"arguments", {{"project_id", "shop"}}}},
      {{"name", "projects.get"}, {"arguments", {{"project_id", "shop"}}}},
      {{"name", "deploy_start"}, {"arguments", {{"project_id", "lonely"}}}},
  });
  ASSERT_EQ(first.size(), 11u);
  // Each underscore name is compared with the answer of its dotted twin in the same run: 7 with 4,
  // 8 with 9, 10 with 2.
  EXPECT_EQ(first[7], first[4]);
  EXPECT_EQ(first[8], first[9]);
  EXPECT_EQ(first[8]["status"], "ok") << first[8].dump(2);
  EXPECT_EQ(first[10], first[2]);
  EXPECT_EQ(first[0]["status"], "error");
  EXPECT_EQ(first[0]["error_code"], "tool_not_allowed_for_role") << first[0].dump(2);
  EXPECT_EQ(first[0]["execution_meta"]["role_id"], "observer_agent") << first[0].dump(2);
  EXPECT_EQ(first[1]["status"], "error");
  EXPECT_EQ(first[1]["error_code"], "unknown_role") << first[1].dump(2);
  EXPECT_EQ(first[2], json({{"status", "error"}, {"error", "Project lonely has no server linked."}}));
  EXPECT_EQ(first[3], json({{"status", "error"}, {"message", "No deployment found for id 'latest'."}}));
  EXPECT_EQ(first[4]["ready"], false);
  // Validation does not stop at the first problem: bare lacks all three, and the message below
  // counts them.
  EXPECT_EQ(first[4]["blocking_issues"], json({"No server linked. Link a server in Tessaryn before deploying.",
                                               "No domain configured for this project.", "No project folder set."}));
  EXPECT_EQ(first[4]["message"], "3 blocking issue(s) found.");
  // The gate judged two of the starts (observer_agent, deploy_agent); the unknown role and the
  // project without a server were refused before it.
  std::string log = backend_->log();
  // Counts log lines by searching again from one past each hit. A refused and an accepted start
  // both leave a line, hence two.
  size_t judged = 0;
  for (size_t at = log.find("agent tool deploy_project "); at != std::string::npos;
       at = log.find("agent tool deploy_project ", at + 1))
    ++judged;
  EXPECT_EQ(judged, 2u) << log;

  // An assertion rather than an expectation, because the rest of the test needs this job's id.
  ASSERT_EQ(first[5]["status"], "started") << first[5].dump(2);
  std::string job1 = first[5]["job_id"];
  // The UI's deploy page (the desktop program's pages), not the backend, which serves none.
  EXPECT_EQ(first[5]["deploy_url"], "tessaryn://localhost/projects/shop/deploy");
  EXPECT_EQ(first[5]["execution_meta"]["role_id"], "deploy_agent");
  EXPECT_EQ(first[6]["deployment"]["job_id"], job1);
  EXPECT_EQ(first[6]["deployment"]["completed"], false) << first[6].dump(2);
  json done1 = wait_for(job1);
  ASSERT_EQ(done1["status"], "completed") << done1.dump(2);
  json history = route("GET", "/api/deploy/history?limit=5");
  ASSERT_FALSE(history["history"].empty()) << history.dump();
  EXPECT_EQ(history["history"][0]["initiated_by_role_label"], "Deploy Agent");
  EXPECT_EQ(history["history"][0]["initiated_by_source"], "mcp");

  // The web root's files; VERSION is left out, as a rollback writes the version it put back there.
  const std::string state = "find /var/www/shop -type f ! -name VERSION | sort | xargs -d '\\n' md5sum";
  // Empty when the record has no version; the VERSION comparison at the end is then left out.
  std::string first_version = history["history"][0].value("version", "");
  // The baseline, taken before the second deploy: one hash and path per line, sorted by path, so a
  // file added, removed or changed makes the text differ.
  std::string after_first = sh(state);

  // Three unhealthy samples: a warning before a deploy, and the health history's newest status.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(route("POST", "/api/deploy/health-record", {{"key", "shop-id"}, {"status", "unhealthy"}})["status"],
              "ok");
  // The samples were recorded under the id shop-id and are asked for by the slug shop, so both
  // tools have to resolve the project first.
  std::vector<json> health = calls({{{"name", "deploy.validate"}, {"arguments", {{"project_id", "shop"}}}},
                                    {{"name", "health.getHistory"}, {"arguments", {{"project_id", "shop"}}}}});
  // Bad health only warns; the project stays ready to deploy.
  EXPECT_EQ(health[0]["ready"], true);
  EXPECT_EQ(health[0]["warnings"], json({"3 unhealthy health checks in the last 24h."}));
  EXPECT_EQ(health[1]["current_health"], "unhealthy");
  EXPECT_EQ(health[1]["history_drops"], 3);
  EXPECT_EQ(health[1]["timeline"].size(), 3u);

  // The second deploy adds new.txt to the web root.
  testing_support::write_file(project_ / "dist" / "new.txt", "later\n");
  json second =
      call("deploy.start",
           {{"project_id", "shop-id"}, {"backend", false}, {"rebuild_frontend", false}, {"version_bump", "none"}});
  ASSERT_EQ(second["status"], "started") << second.dump(2);
  ASSERT_EQ(wait_for(second["job_id"])["status"], "completed");
  // Proves the file really arrived. Without this the later "gone" check would pass even if the
  // second deploy had changed nothing.
  ASSERT_EQ(sh("cat /var/www/shop/new.txt"), "later\n");

  json plan = call("rollback.plan", {{"project_id", "shop"}});
  ASSERT_EQ(plan["status"], "ok") << plan.dump(2);
  // Two deploys have completed but one point is offered: the first job, not the deploy now in
  // place.
  ASSERT_EQ(plan["rollback_points"].size(), 1u) << plan.dump(2);
  json point = plan["rollback_points"][0];
  EXPECT_EQ(point["job_id"], job1);
  EXPECT_EQ(point["confirm_token"], job1);
  // rfind with position 0 looks only at the start, so this tests for a prefix.
  EXPECT_EQ(point["snapshot"].get<std::string>().rfind("tessaryn-code-", 0), 0u) << point.dump();

  // The first refusal has a token that differs from its job_id. The second passes that comparison,
  // as "nope" equals "nope", and fails on the missing snapshot instead.
  std::vector<json> refused =
      calls({{{"name", "rollback.perform"},
              {"arguments", {{"project_id", "shop"}, {"job_id", job1}, {"confirm_token", second["job_id"]}}}},
             {{"name", "rollback.perform"},
              {"arguments", {{"project_id", "shop"}, {"job_id", "nope"}, {"confirm_token", "nope"}}}},
             {{"name", "deploy.status"}, {"arguments", {{"deploy_id", "latest"}}}}});
  EXPECT_EQ(refused[0],
            json({{"status", "error"},
                  {"error", "confirm_token must equal job_id. Call rollback.plan first to get the token."}}));
  EXPECT_EQ(
      refused[1]["error"],
      "Deploy nope has no rollback snapshot on the server; call rollback.plan for the points that can be restored.");
  EXPECT_EQ(refused[2]["deployment"]["job_id"], second["job_id"]) << "no job was started";

  // The rollback runs as a job with an id of its own, followed like a deploy; job1 is only its
  // source.
  json rolled = call("rollback.perform", {{"project_id", "shop"}, {"job_id", job1}, {"confirm_token", job1}});
  ASSERT_EQ(rolled["status"], "started") << rolled.dump(2);
  EXPECT_EQ(rolled["rollback_from"], job1);
  EXPECT_EQ(rolled["snapshot"], point["snapshot"]);
  ASSERT_EQ(wait_for(rolled["job_id"])["status"], "completed");
  EXPECT_EQ(sh(state), after_first) << "the web root is the first deploy's again";
  EXPECT_EQ(sh("test -e /var/www/shop/new.txt && echo there || echo gone"), "gone\n");
  // VERSION was kept out of the hashes, so it is compared here, trimmed because the file may end
  // in a newline.
  if (!first_version.empty()) {
    EXPECT_EQ(str::trim(sh("cat /var/www/shop/VERSION")), first_version);
  }

  // No secret of the connection reached an answer or the log.
  EXPECT_EQ(backend_->log().find(target_->sudo_user().password), std::string::npos);
}

}  // namespace
}  // namespace zom::mcp
