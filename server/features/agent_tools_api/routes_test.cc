/*
 * Sends requests to the mounted agent tool routes and compares status and body. The first two
 * tests run in local mode and cover the registry, the role lookup and the gate's answers; the
 * third switches the instance to self-host and checks who gets in and what another organisation
 * can see. Requests and direct edits work on the same services and the same files in the test's
 * directory, so the steps within a test depend on their order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "auth/instance_mode.h"
#include "base/strings.h"
#include "base/tenant_testing.h"
#include "services/agent_tools/roles.h"
#include "services/feature_module.h"
#include "services/org_module_testing.h"
#include "services/remote/connections.h"
#include "support/testing.h"

namespace zom::agent_tools_api {
// Declared outside the unnamed namespace so that it refers to the definition in routes.cc; inside,
// it would be a different function with no body.
FeatureModule module();
namespace {

using module_testing::Answer;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Mounts the module before each test; the tests then act through HTTP calls, or through `services`
// where they need to prepare data.
class AgentToolsRoutesTest : public module_testing::OrgModuleTest {
 protected:
  AgentToolsRoutesTest()
      : OrgModuleTest([](Environment& env, const fs::path&) {
          // The address stays on this machine, at a port picked as free, so the tests do not
          // depend on an outside service.
          env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
        }) {}
  void SetUp() override { mount(module(), "agent-tools-routes-test-secret-0123456789"); }

  // Without a token the request is anonymous, which local mode accepts and self-host mode answers
  // with 401.
  Answer execute(const json& body, const std::string& tok = "") {
    return call("POST", "/api/agent-tools/execute", body, tok);
  }
  agent_tools::RoleStore store() { return agent_tools::RoleStore(services); }
};

TEST_F(AgentToolsRoutesTest, RegistryLookupsAndRolesForATool) {
  // With and without the trailing slash are two separate routes, so both are asked.
  for (const char* path : {"/api/agent-tools/", "/api/agent-tools"}) {
    Answer list = call("GET", path);
    ASSERT_EQ(list.status, 200) << path;
    EXPECT_EQ(list.body["registry_version"], 2);
    // The count and the positions 0 and 50 pin the registry's size and order; adding or moving a
    // tool means changing them, and index 7 further down as well.
    ASSERT_EQ(list.body["tools"].size(), 51u);
    EXPECT_EQ(list.body["tools"][0]["tool_id"], "get_system_version");
    EXPECT_EQ(list.body["tools"][50]["tool_id"], "get_capabilities");
  }
  Answer nope = call("GET", "/api/agent-tools/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, json({{"status", "error"}, {"error", "unknown tool_id"}}));
  Answer one = call("GET", "/api/agent-tools/rollback_deploy");
  EXPECT_EQ(one.body["tool"]["tool_id"], "rollback_deploy");
  EXPECT_EQ(one.body["confirmation_policy"]["requires_confirmation"], true);

  // The code here has underscores while the single-tool route answers "unknown tool_id"; the exact
  // bodies are compared, so the two must stay different.
  EXPECT_EQ(call("GET", "/api/agent-tools/roles-for-tool?tool_id=nope").body,
            json({{"status", "error"}, {"error", "unknown_tool_id"}}));
  // A missing parameter fails the query schema with 422, so the handler's 404 does not come into
  // play.
  EXPECT_EQ(call("GET", "/api/agent-tools/roles-for-tool").status, 422);

  // The new role lists deploy_project, yet it is absent from the answer expected below: naming a
  // tool is not enough, the tool's definition must accept the role too.
  store().create_role(tenant::Tenant::local(),
                      {{"role_id", "shipper"}, {"label", "Shipper"}, {"allowed_tools", {"deploy_project"}}});
  Answer deploy = call("GET", "/api/agent-tools/roles-for-tool?tool_id=deploy_project");
  EXPECT_EQ(deploy.body["allowed_roles"], json::parse(R"([{"role_id":"admin_agent","label":"Admin Agent"},
                                                         {"role_id":"deploy_agent","label":"Deploy Agent"}])"));
  Answer repair = call("GET", "/api/agent-tools/roles-for-tool?tool_id=repair_stack");
  EXPECT_EQ(repair.body["allowed_roles"][1]["role_id"], "server_ops_agent");

  // A hand-disabled built-in drops out.
  json doc = json::parse(std::ifstream(store().file()));
  doc["roles"]["server_ops_agent"]["enabled"] = false;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next request reads it.
  std::ofstream(store().file()) << doc.dump(2);
  // Two roles could run repair_stack before; with server_ops_agent disabled one remains.
  EXPECT_EQ(call("GET", "/api/agent-tools/roles-for-tool?tool_id=repair_stack").body["allowed_roles"].size(), 1u);

  // An empty body is valid: the hints come back as false and runtime_mode stays absent instead of
  // being given a default.
  Answer evaluated = call("POST", "/api/agent-tools/evaluate", json::object());
  ASSERT_EQ(evaluated.status, 200);
  EXPECT_FALSE(evaluated.body["context"].contains("runtime_mode"));
  EXPECT_EQ(evaluated.body["context"]["has_project"], false);
  EXPECT_EQ(evaluated.body["tools"][7]["availability"]["reason"], "Requires a project with a linked server.");
}

TEST_F(AgentToolsRoutesTest, ExecuteAnswersEveryResultWith200) {
  // The role and the hints are in order, but the payload lacks `confirmed`, so the gate refuses.
  // That is a result with success false, not an HTTP error.
  Answer refused =
      execute({{"tool_id", "deploy_project"},
               {"context", {{"role_id", "deploy_agent"}, {"has_project", true}, {"has_server_connection", true}}}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body["success"], false);
  EXPECT_EQ(refused.body["error_code"], "confirmation_required");

  // A body that breaks the schema never reaches the gate and is answered 422; here the context has
  // a source but no role.
  Answer no_role = execute({{"tool_id", "get_system_version"}, {"context", {{"source", "ui"}}}});
  EXPECT_EQ(no_role.status, 422);
  EXPECT_NE(no_role.body.dump().find("Provide role_id or role in context."), std::string::npos) << no_role.body.dump();
  EXPECT_EQ(execute({{"tool_id", "get_system_version"}}).status, 422);

  // The older `role` field is enough by itself and comes back as role_id in the result.
  Answer version = execute({{"tool_id", "get_system_version"}, {"context", {{"role", "observer_agent"}}}});
  EXPECT_EQ(version.body["success"], true);
  EXPECT_EQ(version.body["execution_meta"]["role_id"], "observer_agent");

  // The schema limits only the length of runtime_mode, so "cloud" passes it and is turned down by
  // the gate, with status 200.
  Answer cloud = execute(
      {{"tool_id", "get_system_version"}, {"context", {{"role_id", "observer_agent"}, {"runtime_mode", "cloud"}}}});
  EXPECT_EQ(cloud.status, 200);
  EXPECT_EQ(cloud.body["message"], "runtime_mode must be 'local' or 'self_host'.");
}

TEST_F(AgentToolsRoutesTest, SelfHostNeedsAnAdministratorAndStaysInItsOrganisation) {
  // Has to come first: the same requests would be accepted without a token in local mode.
  services.instance_mode.write("self-host");
  json version = {{"tool_id", "get_system_version"}, {"context", {{"role_id", "admin_agent"}}}};
  Answer anonymous = execute(version);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body.dump().find("Sign in required to use remote server install.") != std::string::npos, true)
      << anonymous.body.dump();
  // Signed in but not an administrator: 403, where the anonymous call got 401.
  Answer plain = execute(version, token(alice));
  EXPECT_EQ(plain.status, 403);
  EXPECT_NE(plain.body.dump().find("Only administrators can use remote server install."), std::string::npos);
  EXPECT_EQ(call("GET", "/api/agent-tools/roles-for-tool?tool_id=deploy_project", std::nullopt, token(alice)).status,
            403);
  Answer list_anonymous = call("GET", "/api/agent-tools/");
  EXPECT_EQ(list_anonymous.status, 401);
  EXPECT_NE(list_anonymous.body.dump().find("Sign in required."), std::string::npos);
  // Reading the registry needs a sign-in only, so the user refused above is accepted here.
  EXPECT_EQ(call("GET", "/api/agent-tools/", std::nullopt, token(alice)).status, 200);

  // The instance decides the runtime, whatever the body says.
  Answer install = execute({{"tool_id", "install_tessaryn_server"},
                            {"context", {{"role_id", "admin_agent"}, {"runtime_mode", "local"}}},
                            {"payload", {{"confirmed", true}}}},
                           admin_token(alice));
  // The body claimed "local", so a reason that speaks of self-host shows that the claim was
  // replaced before the gate judged it.
  EXPECT_EQ(install.body["reason"],
            "Available only when Tessaryn runs as a local control plane (not self-host runtime UI).");

  // The connection is saved for org-a. The project written below names no organisation; its
  // serverId ties it to this connection, and so to org-a.
  services.connections.save_from_api(
      {{"conn_a", {{"name", "a"}, {"host", "127.0.0.1"}, {"username", "u"}, {"password", "pw"}}}},
      tenant::TenantTesting::organisation("org-a"));
  fs::create_directories(tmp / "deploy_data");
  testing_support::write_file(tmp / "deploy_data" / "mcp_projects.json",
                              json::array({{{"id", "pa"}, {"slug", "pa"}, {"serverId", "conn_a"}}}).dump());
  Answer other_org =
      execute({{"tool_id", "collect_diagnostics"},
               {"context", {{"role_id", "admin_agent"}, {"has_project", true}, {"has_server_connection", true}}},
               {"payload", {{"project_id", "pa"}, {"log_lines", "abc"}}}},
              admin_token(bob));
  // The payload's types are checked before the project is looked up, so the wrong log_lines is
  // reported even though bob cannot reach the project.
  EXPECT_EQ(other_org.body["message"], "payload.log_lines must be an integer.");
  other_org =
      execute({{"tool_id", "collect_diagnostics"},
               {"context", {{"role_id", "admin_agent"}, {"has_project", true}, {"has_server_connection", true}}},
               {"payload", {{"project_id", "pa"}}}},
              admin_token(bob));
  EXPECT_EQ(other_org.body["error_code"], "invalid_payload");
  // With a valid payload the lookup runs and answers as if the project did not exist, which keeps
  // its existence from the other organisation.
  EXPECT_EQ(other_org.body["message"], "Project not found: pa.") << "another organisation's project is an unknown one";
}

}  // namespace
}  // namespace zom::agent_tools_api
