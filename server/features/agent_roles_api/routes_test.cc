#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "auth/instance_mode.h"
#include "base/strings.h"
#include "services/agent_config/agent_config.h"
#include "services/agent_tools/roles.h"
#include "services/feature_module.h"
#include "services/org_module_testing.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::agent_roles_api {
// No header declares this function, so the declaration here has to match the definition in name,
// namespace and return type for the test to link.
FeatureModule module();
namespace {

using module_testing::Answer;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vek::testing::VekStandIn;

// The refusal text of an error answer.
std::string detail(const module_testing::Answer& a) {
  // Falls back from "detail" to "error", then to empty text, so an answer of another shape fails
  // the comparison instead of throwing.
  return a.body.is_object() ? a.body.value("detail", a.body.value("error", "")) : "";
}

std::string read_text(const fs::path& p) {
  // Binary mode keeps line ends as they are on disk. A missing file reads as empty text.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The node comes up before the services read its address.
struct WithNode {
  VekStandIn node;
};

// Base classes are built in the order they are listed, so WithNode must stay first: the lambda
// below asks the node for its address while OrgModuleTest is being constructed. A node held as a
// plain member would not exist yet.
class AgentRolesRoutesTest : public WithNode, public module_testing::OrgModuleTest {
 protected:
  AgentRolesRoutesTest()
      : OrgModuleTest([this](Environment& env, const fs::path& tmp) {
          env.vek_base_url = node.url();
          // Project folders must lie under an allowed root; the briefing test puts its project
          // below the same temporary folder.
          env.allowed_project_roots = (tmp / "projects").string();
        }) {}
  void SetUp() override { mount(module(), "agent-roles-routes-test-secret-0123456789"); }

  json role(const std::string& id, json extra = json::object()) {
    json r = {{"role_id", id}, {"label", "Role " + id}};
    // Extra members overwrite the defaults, which is how a case replaces the label with one that
    // is too long.
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

TEST_F(AgentRolesRoutesTest, RoleRoutesAndTheirRefusals) {
  Answer list = call("GET", "/api/agent-roles");
  ASSERT_EQ(list.status, 200);
  // A fresh instance holds the seven built-in roles and nothing else; the later counts start from
  // this number.
  EXPECT_EQ(list.body["total"], 7);
  EXPECT_EQ(list.body["roles"][0]["role_id"], "admin_agent");
  EXPECT_TRUE(list.body["roles"][0].contains("model_config"));
  EXPECT_EQ(call("GET", "/api/agent-roles/templates").body["total"], 7);

  struct Case {
    const char* what;
    std::string method, path;
    std::optional<json> body;
    int status;
    // Empty means that only the status is compared, as in the 422 rows.
    std::string detail;
  } cases[] = {
      {"reserved", "POST", "/api/agent-roles", role("deploy_agent"), 400,
       "This role_id is reserved for built-in roles."},
      {"unknown tool wins", "POST", "/api/agent-roles", role("deploy_agent", {{"allowed_tools", {"nope"}}}), 400,
       "Unknown tool_id(s) in allowed_tools: nope"},
      {"bad id", "POST", "/api/agent-roles", role("Bad-Id"), 422, ""},
      {"scope cloud", "POST", "/api/agent-roles", role("cloudy", {{"scope", "cloud"}}), 422, ""},
      {"long label", "POST", "/api/agent-roles", role("long", {{"label", std::string(256, 'l')}}), 422, ""},
      {"long notes", "POST", "/api/agent-roles", role("long", {{"notes", std::string(64 * 1024 + 1, 'n')}}), 422, ""},
      {"update a built-in", "PUT", "/api/agent-roles/admin_agent", json{{"label", "x"}}, 403,
       "Built-in roles are read-only. Clone this role to customize."},
      {"update a missing role", "PUT", "/api/agent-roles/ghost", json{{"label", "x"}}, 404, "Role not found."},
      {"delete a built-in", "DELETE", "/api/agent-roles/admin_agent", std::nullopt, 403,
       "Cannot delete built-in roles."},
      {"delete a missing role", "DELETE", "/api/agent-roles/ghost", std::nullopt, 404, "Role not found."},
      {"read a missing role", "GET", "/api/agent-roles/ghost", std::nullopt, 404, "Role not found"},
      {"clone a missing role", "POST", "/api/agent-roles/ghost/clone", json{{"new_role_id", "x1"}}, 400,
       "Source role not found."},
      {"clone to a bad id", "POST", "/api/agent-roles/deploy_agent/clone", json{{"new_role_id", "Ship-It"}}, 400,
       "Invalid new_role_id."},
      {"clone to an empty id", "POST", "/api/agent-roles/deploy_agent/clone", json{{"new_role_id", ""}}, 422, ""},
  };
  // No row may succeed, so the table leaves the store as it was and its rows do not depend on each
  // other. One row breaks two rules at once, a reserved id and an unknown tool, and fixes that the
  // tool is reported first.
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump().substr(0, 300);
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(a), c.detail) << c.what;
    }
  }

  Answer made = call("POST", "/api/agent-roles", role("mine", {{"notes", "n"}, {"model_config", {{"model", "o3"}}}}));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["role"]["model_config"]["model"], "o3");
  // "llm_config" is not a field of a role: it must be ignored without an error and must not touch
  // the stored model "o3", while the label in the same body is applied.
  Answer changed = call("PUT", "/api/agent-roles/mine", json{{"llm_config", {{"model", "x"}}}, {"label", "Mine"}});
  EXPECT_EQ(changed.body["role"]["label"], "Mine");
  EXPECT_EQ(changed.body["role"]["model_config"]["model"], "o3");
  // The same bad scope gave 422 on create; on update the schema lets it pass and the store answers
  // 400.
  EXPECT_EQ(call("PUT", "/api/agent-roles/mine", json{{"scope", "cloud"}}).status, 400);
  EXPECT_EQ(call("PUT", "/api/agent-roles/mine", json{{"allowed_tools", {"nope"}}}).status, 400);

  Answer clone = call("POST", "/api/agent-roles/deploy_agent/clone", json{{"new_role_id", "shipper"}});
  EXPECT_EQ(clone.body["role"]["label"], "Deploy Agent (copy)");
  EXPECT_EQ(clone.body["role"]["notes"], "Built-in template. Clone to customize.");
  EXPECT_EQ(call("GET", "/api/agent-roles/shipper").body["role"]["built_in"], false);
  // Two custom roles exist by now, "mine" and "shipper", yet the templates still number seven
  // because they list built-in roles only.
  EXPECT_EQ(call("GET", "/api/agent-roles/templates").body["total"], 7);

  // The spaces, the repeated id and the empty piece between the commas must all disappear from the
  // answer.
  Answer sorted = call("GET", "/api/agent-roles/validate-tools?tools=deploy_project, deploy_project ,,nope");
  EXPECT_EQ(sorted.body["valid"], json({"deploy_project"}));
  EXPECT_EQ(sorted.body["unknown"], json({"nope"}));
  EXPECT_EQ(call("GET", "/api/agent-roles/validate-tools").status, 422);

  Answer gone = call("DELETE", "/api/agent-roles/shipper");
  EXPECT_EQ(gone.body, json({{"status", "ok"}, {"deleted", "shipper"}}));
}

TEST_F(AgentRolesRoutesTest, SelfHostAdministratorsWorkWithinTheirOrganisation) {
  // The mode is switched on the running services, and it has to happen before the calls below,
  // since local mode asks for no administrator.
  services.instance_mode.write("self-host");
  std::string a_admin = admin_token(alice), b_admin = admin_token(bob);
  ASSERT_EQ(call("POST", "/api/agent-roles", role("a_role"), a_admin).status, 200);

  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/agent-roles"},
                                                        {"GET", "/api/agent-roles/templates"},
                                                        {"GET", "/api/agent-roles/global-briefing"},
                                                        {"POST", "/api/agent-roles/global-briefing"},
                                                        {"GET", "/api/agent-roles/a_role"},
                                                        {"DELETE", "/api/agent-roles/a_role"}}) {
    // Only the POST needs a body. The token is that of alice without administrator rights, so the
    // refusal concerns her role and not her organisation.
    Answer plain =
        call(method, path, method == "POST" ? std::optional<json>(json{{"content", "x"}}) : std::nullopt, token(alice));
    EXPECT_EQ(plain.status, 403) << method << " " << path;
    EXPECT_EQ(detail(plain), "Administrator access required to manage agent roles.") << path;
  }
  EXPECT_EQ(detail(call("GET", "/api/agent-roles")), "Sign in required to manage agent roles.");

  // The DELETE in the loop above was refused, so a_role still exists. To the other organisation it
  // must look missing, with a 404 instead of a 403 that would reveal it.
  EXPECT_EQ(call("GET", "/api/agent-roles/a_role", std::nullopt, b_admin).status, 404);
  EXPECT_EQ(detail(call("PUT", "/api/agent-roles/a_role", json{{"label", "x"}}, b_admin)), "Role not found.");
  EXPECT_EQ(detail(call("DELETE", "/api/agent-roles/a_role", std::nullopt, b_admin)), "Role not found.");
  Answer clone = call("POST", "/api/agent-roles/a_role/clone", json{{"new_role_id", "b_copy"}}, b_admin);
  EXPECT_EQ(clone.status, 400);
  EXPECT_EQ(detail(clone), "Source role not found.");
  // Bob sees the seven built-in roles, Alice those and a_role, which makes eight. The counts come
  // before Bob's own clone below, which would raise his to eight.
  EXPECT_EQ(call("GET", "/api/agent-roles", std::nullopt, b_admin).body["total"], 7);
  EXPECT_EQ(call("GET", "/api/agent-roles", std::nullopt, a_admin).body["total"], 8);
  EXPECT_EQ(call("POST", "/api/agent-roles/admin_agent/clone", json{{"new_role_id", "b_admin_copy"}}, b_admin)
                .body["role"]["org_id"],
            "org-b");
}

TEST_F(AgentRolesRoutesTest, AnAdministratorWithoutAnOrganisationIsRefused) {
  services.instance_mode.write("self-host");
  auto session = adapter->get_session();
  // Removes the memberships straight from the database; the commit makes that visible to the
  // sessions the routes open. The token is still an administrator's, so the request passes that
  // check and fails on the organisation.
  session->execute("DELETE FROM organization_members", {});
  session->commit();
  Answer a = call("GET", "/api/agent-roles", std::nullopt, admin_token(alice));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(detail(a), "Could not resolve organization membership");
}

TEST_F(AgentRolesRoutesTest, TheGlobalBriefingGoesToTheFileTheNodeAndEveryProject) {
  fs::path folder = testing_support::project_folder(tmp.path(), "shop");
  fs::create_directories(tmp / "deploy_data");
  // The registry file is what makes the folder a known project, so it must be in place before the
  // save that refreshes all projects.
  testing_support::write_file(
      tmp / "deploy_data" / "mcp_projects.json",
      json::array({{{"id", "shop"}, {"slug", "shop"}, {"projectFolder", folder.string()}}}).dump());
  // Drops what the node has recorded so far, so the counts below cover this save alone.
  node.clear();
  ASSERT_EQ(call("POST", "/api/agent-roles/global-briefing", json{{"content", "G"}}).status, 200);
  EXPECT_EQ(read_text(agent_config::global_briefing_file(services.paths.data)), "G");
  auto sent = node.requests();
  // The node has no entry yet: it answers the PUT with 404 and the POST follows, which makes two
  // requests. An ASSERT is needed because the lines below index both.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].path, "/v1/knowledge/tessaryn-global-agent-briefing");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].path, "/v1/knowledge");
  EXPECT_EQ(json::parse(sent[1].body), json({{"id", "tessaryn-global-agent-briefing"},
                                             {"title", "Tessaryn Global Agent Briefing"},
                                             {"category", "instructions"},
                                             {"tags", {"tessaryn", "global-briefing"}},
                                             {"content", "G"}}));
  EXPECT_NE(read_text(folder / "CLAUDE.md").find("G"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/agent-roles/global-briefing").body["content"], "G");

  node.clear();
  call("POST", "/api/agent-roles/global-briefing", json{{"content", "G2"}});
  // The entry exists from the first save, so the PUT succeeds and no POST may follow.
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0].method, "PUT");

  node.set_mode(VekStandIn::Mode::Status500);
  // A failing node must not fail the save. The body has no content, so the default empty text
  // replaces "G2" in the file.
  EXPECT_EQ(call("POST", "/api/agent-roles/global-briefing", json::object()).status, 200);
  EXPECT_EQ(read_text(agent_config::global_briefing_file(services.paths.data)), "");
  node.set_mode(VekStandIn::Mode::Ok);

  // Self-host: the copy is scoped to the caller's organisation.
  services.instance_mode.write("self-host");
  node.clear();
  call("POST", "/api/agent-roles/global-briefing", json{{"content", "S"}}, admin_token(alice));
  // Only the first request is examined, so the check holds whether or not a create follows for
  // this organisation. It reads target, which includes the query string with the scope.
  ASSERT_FALSE(node.requests().empty());
  EXPECT_EQ(node.requests()[0].target, "/v1/knowledge/tessaryn-global-agent-briefing?scope=org-a");
}

}  // namespace
}  // namespace zom::agent_roles_api
