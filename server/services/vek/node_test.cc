// The client against our own node (a real process per test): the local secret
// and attribution headers, organisation scopes, factory pushes, policies, evidence and reports.
#include <gtest/gtest.h>

#include "base/environment_testing.h"
#include "base/tenant_testing.h"

#include "http/http_error.h"
#include "http/http_error_testing.h"
#include "services/vek/client.h"
#include "services/vek/gate.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::vek {
namespace {

// A new fixture is built for each test, so entries, policies and evidence stored by one test are
// not seen by another. The members depend on each other in the order they are declared: env needs
// ws and node, and context needs all three.
class VekOnOurNode : public ::testing::Test {
 protected:
  testing_support::Workspace ws;
  testing::RealNode node;
  Environment env = node.pointed(env_testing::settings_under(ws.root()));
  // The workspace's folders with the Library the node's process was given.
  Node context{env, node.pointed(Paths::under(ws.root()))};
};

TEST_F(VekOnOurNode, TheLocalSecretOpensTheNodeAndIsReadOnEveryRequest) {
  // Ends the test with the node's own log when the process did not start, instead of a row of
  // failed requests.
  ASSERT_TRUE(node.running()) << node.log();
  json answer = client::request(context, "GET", "/v1/knowledge");
  EXPECT_TRUE(answer["entries"].is_array());
  EXPECT_TRUE(context.is_known_healthy());

  // Another secret in the file: the node refuses with its own text, which the caller gets; the node is up.
  std::string secret = node.secret();
  // Neither the process nor context is rebuilt after this write, so the refusal below shows that
  // the file is read again for the next request.
  testing_support::write_file(node.library() / ".vek-local-secret", "not-it\n");
  http::expect_http_error([&] { client::request(context, "GET", "/v1/knowledge"); }, 401, "Local secret required",
                          "a request with a wrong secret");
  // A 401 is still an answer, so it must not mark the node as down.
  EXPECT_TRUE(context.is_known_healthy());
  testing_support::write_file(node.library() / ".vek-local-secret", secret + "\n");
  EXPECT_NO_THROW(client::request(context, "GET", "/v1/knowledge"));
  EXPECT_EQ(node.log().find(secret), std::string::npos) << "the node never logs the secret";
}

TEST_F(VekOnOurNode, ScopesAndIdsReachTheNodeAsOnePathSegment) {
  client::request(context, "POST", client::with_scope("/v1/notes", tenant::TenantTesting::organisation("org.1")),
                  json{{"id", "n1"}});
  // The scope becomes a folder name in the node's Library, with its dot kept.
  EXPECT_TRUE(std::filesystem::exists(node.library() / "notes" / "org.1" / "n1.md"));
  try {
    client::request(context, "GET", client::with_scope("/v1/notes", tenant::TenantTesting::organisation("../../etc")));
    // Reached only if the request did not throw, which would mean that the scope was accepted.
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  // A path that already has a query gets the scope joined with "&", and the slash in it is
  // encoded.
  EXPECT_EQ(client::with_scope("/v1/notes?x=1", tenant::TenantTesting::organisation("a/b")),
            "/v1/notes?x=1&scope=a%2Fb");
  // The whole instance keeps the unscoped store; a caller without an organisation reaches none.
  EXPECT_EQ(client::with_scope("/v1/notes", tenant::Tenant::local()), "/v1/notes");
  EXPECT_EQ(client::with_scope("/v1/notes", tenant::Tenant::system("test")), "/v1/notes");
  http::expect_http_error([] { client::with_scope("/v1/notes", tenant::TenantTesting::nobody()); }, 401,
                          "Could not resolve organization membership", "a scope for nobody");
}

TEST_F(VekOnOurNode, FactoryPushesUpsertAndAnEmptyOneSendsNothing) {
  client::sync_factory_entries(context, "/v1/chunks/factory", json::array());
  // The baseline is counted, not assumed to be zero, so entries the node already holds do not
  // matter.
  json before = client::request(context, "GET", "/v1/chunks")["entries"];
  client::sync_factory_entries(context, "/v1/chunks/factory", json::array({{{"id", "c1"}, {"title", "One"}}}));
  client::sync_factory_entries(context, "/v1/chunks/factory", json::array({{{"id", "c1"}, {"title", "One again"}}}));
  json after = client::request(context, "GET", "/v1/chunks")["entries"];
  // Two pushes of the id "c1" add one entry, and the later title wins. The assertion also
  // guarantees that back() has an element.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back()["title"], "One again");
  // Neither field was in the pushed entry; both are added on the way to the store.
  EXPECT_EQ(after.back()["product"], "tessaryn");
  EXPECT_EQ(after.back()["source"], "factory");
}

TEST_F(VekOnOurNode, TheDeployGateFollowsThePolicyAndEvidenceTheNodeHolds) {
  // Has to come first: without a registration the gate answers "vek_project_unregistered", as the
  // id "nope" shows further down.
  ASSERT_TRUE(client::ensure_vek_project_registration(context, {.tessaryn_project_id = "p1", .name = "Shop"}));
  json open = evaluate_deploy_gate(context, "p1", std::string("abc123"));
  EXPECT_EQ(open["allowed"], true);
  EXPECT_EQ(open["mode"], "off");

  client::request(context, "PUT", "/v1/projects/p1/policy", json{{"requireKestromVerification", "required"}});
  // A stored record with accepted false is an answer and so blocks, unlike the missing record for
  // def456 below.
  client::request(context, "PUT", "/v1/verified-change/abc123", json{{"accepted", false}});
  json blocked = evaluate_deploy_gate(context, "p1", std::string("abc123"));
  EXPECT_EQ(blocked["allowed"], false);
  EXPECT_EQ(blocked["error"], kBlockedError);
  EXPECT_EQ(blocked["verified"]["accepted"], false);

  client::request(context, "PUT", "/v1/verified-change/abc123", json{{"accepted", true}});
  // The same call now passes, because the gate reads the evidence afresh.
  EXPECT_EQ(evaluate_deploy_gate(context, "p1", std::string("abc123"))["allowed"], true);
  json unknown = evaluate_deploy_gate(context, "p1", std::string("def456"));
  EXPECT_EQ(unknown["allowed"], true) << "no evidence for a given commit fails open";
  // An unregistered project is allowed before the commit is looked at, so a missing commit does
  // not refuse it.
  EXPECT_EQ(evaluate_deploy_gate(context, "nope", std::nullopt)["mode"], "vek_project_unregistered");

  EXPECT_TRUE(
      client::record_deployment(context, {.tessaryn_project_id = "p1", .commit_sha = "abc123", .status = "success"}));
  EXPECT_TRUE(client::record_health(context, {.tessaryn_project_id = "p1", .status = "unhealthy", .detail = "502"}));
  json events = client::request(context, "GET", "/v1/deployment-events")["events"];
  // back() on an empty array would be undefined, so the test stops here if the report did not
  // arrive.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["tessarynProjectId"], "p1");
  EXPECT_EQ(events.back()["commitSha"], "abc123");
  EXPECT_EQ(events.back()["status"], "success");
  json results = client::request(context, "GET", "/v1/health-results")["results"];
  EXPECT_EQ(results.back()["detail"], "502");
}

}  // namespace
}  // namespace zom::vek
