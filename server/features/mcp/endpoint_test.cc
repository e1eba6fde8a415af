// The MCP frame in process: argument checks, input schemas, the tool table, and a self-hosted
// instance's callers (sign-in, the administrator rule, organisations).
#include "features/mcp/endpoint.h"
#include "base/tenant_testing.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "auth/instance_mode.h"
#include "base/paths.h"
#include "base/tenant_testing.h"
#include "features/mcp/families.h"
#include "services/agent_config/deploy_guidance.h"
#include "services/agent_tools/roles.h"
#include "services/jobs/deploy_progress.h"
#include "services/org_module_testing.h"

namespace zom::agent_keys {
// Both module functions are declared here by hand. The self-host fixture below mounts the two
// together.
FeatureModule module();
}
namespace zom::mcp {
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using module_testing::Answer;

TEST(McpArguments, AreCheckedAgainstTheToolsListWithDefaultsFilledIn) {
  // One argument for each way of being declared: required, optional with a default, optional
  // without one, and kAny, which takes a value of every type.
  std::vector<Arg> list = {{.name = "id", .type = ArgType::kString, .required = true},
                           {.name = "limit", .type = ArgType::kInteger, .default_value = 10},
                           {.name = "dry", .type = ArgType::kBoolean, .default_value = false},
                           {.name = "role", .type = ArgType::kString},
                           {.name = "any", .type = ArgType::kAny, .default_value = 5}};
  // `args` is null in the failing cases because it is not compared there. In the passing ones a
  // null limit falls back to 10 and 3.0 is taken as 3, while 2.5 is refused.
  struct Case {
    const char* what;
    json given;
    std::string problem;
    json args;
  } cases[] = {
      {"defaults", {{"id", "a"}}, "", {{"id", "a"}, {"limit", 10}, {"dry", false}, {"role", nullptr}, {"any", 5}}},
      {"null is absent",
       {{"id", "a"}, {"limit", nullptr}},
       "",
       {{"id", "a"}, {"limit", 10}, {"dry", false}, {"role", nullptr}, {"any", 5}}},
      {"whole float",
       {{"id", "a"}, {"limit", 3.0}, {"any", "x"}},
       "",
       {{"id", "a"}, {"limit", 3}, {"dry", false}, {"role", nullptr}, {"any", "x"}}},
      {"missing", json::object(), "Missing required argument 'id'.", nullptr},
      {"required null", {{"id", nullptr}}, "Missing required argument 'id'.", nullptr},
      {"wrong type", {{"id", 5}}, "Argument 'id' must be a text.", nullptr},
      {"fraction", {{"id", "a"}, {"limit", 2.5}}, "Argument 'limit' must be an integer.", nullptr},
      {"text for a flag", {{"id", "a"}, {"dry", "true"}}, "Argument 'dry' must be true or false.", nullptr},
  };
  for (const auto& c : cases) {
    CheckedArgs r = check_arguments(list, c.given);
    EXPECT_EQ(r.problem, c.problem) << c.what;
    // After a problem `args` holds just the arguments checked before it, which is no result to
    // compare.
    if (c.problem.empty()) {
      EXPECT_EQ(r.args, c.args) << c.what;
    }
  }
  // The same list seen as a schema: `role` has no default and so admits null, `any` states no type
  // at all, and only `id` is required.
  EXPECT_EQ(input_schema(list),
            json({{"type", "object"},
                  {"properties",
                   {{"id", {{"type", "string"}}},
                    {"limit", {{"type", "integer"}, {"default", 10}}},
                    {"dry", {{"type", "boolean"}, {"default", false}}},
                    {"role", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}, {"default", nullptr}}},
                    {"any", {{"default", 5}}}}},
                  {"required", {"id"}}}));
}

// Every tool name the agent guidance writes in backticks (dotted or with underscores) is one the
// endpoint lists.
TEST(McpToolTable, EveryToolTheAgentGuidanceNamesIsListed) {
  std::set<std::string> listed(std::begin(kToolOrder), std::end(kToolOrder));
  // Capture 1 is the name without its backticks. The fixed prefixes keep other quoted code out:
  // `deploy.start` and `deploy_start` match, `npm.install` does not.
  std::regex named(
      "`((projects|deploy|knowledge|chunks|notes|health|server|drift|rollback|tessaryn|docs|pdf|scripts|"
      "release_notes|iac)[._][A-Za-z_.]+)`");
  size_t seen = 0;
  const Paths machine = Paths::resolve();  // the templates beside the program, this user's Library
  const fs::path templates = deploy_kit::templates_dir(machine.backend_root);
  for (const std::string& text : {agent_config::render_cursor_deploy_rule("my-app", std::nullopt, std::nullopt,
                                                                          templates, machine.library, machine.home),
                                  agent_config::render_agents_md_section("my-app", std::nullopt, std::nullopt,
                                                                         templates, machine.library, machine.home)}) {
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      ++seen;
      EXPECT_TRUE(listed.count((*it)[1])) << (*it)[1] << " is named by the guidance but not listed";
    }
  }
  // Guards the test itself: if the guidance came out empty or the pattern stopped matching, the
  // loop would check nothing and pass. Repeated names count each time.
  EXPECT_GT(seen, 10u);
}

TEST(McpToolTable, HoldsEveryNameInOrderWithStandInsAndRefusesBadFamilies) {
  std::vector<Tool> table = assemble_tools();
  // ASSERT and not EXPECT, because the loop below indexes kToolOrder with the table's positions.
  ASSERT_EQ(table.size(), std::size(kToolOrder));
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, kToolOrder[i]);

  // The three refusals of order_tools in turn: a name outside the list, a name given twice, and a
  // listed name with nothing to run.
  Tool extra{.name = "made.up", .run = [](const Call&) { return json::object(); }};
  EXPECT_THROW(order_tools({extra}), std::logic_error);
  Tool twice{.name = "projects.list", .run = [](const Call&) { return json::object(); }};
  EXPECT_THROW(order_tools({twice, twice}), std::logic_error);
  EXPECT_THROW(order_tools({Tool{.name = "projects.list"}}), std::logic_error);

  EXPECT_EQ(ascii_json(json{{"name", "Café"}}, 2), "{\n  \"name\": \"Caf\\u00e9\"\n}");
  EXPECT_EQ(ascii_json(json(std::string("bad \xff byte"))), "\"bad \\ufffd byte\"");
}

// A self-hosted instance: alice owns org-a, bob owns org-b (both plain members unless their token
// carries can_manage_users).
class McpSelfHostTest : public module_testing::OrgModuleTest {
 protected:
  // The environment is adjusted before the services use it. The port comes from free_port, so the
  // test relies on no fixed one.
  McpSelfHostTest()
      : OrgModuleTest([](Environment& env, const fs::path&) {
          env.mode = "self-host";
          env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
        }) {}
  void SetUp() override {
    // The agent key routes join the same app because the test creates its key through
    // /api/agent-keys and then signs in with it.
    mount(module(), "mcp-self-host-test-secret-0123456789abcdef");
    FeatureModule keys = agent_keys::module();
    mount_routes(app, services, {&keys});
    services.instance_mode.write("self-host");
    services.routes.attach(&app);
  }

  http::Response post(const json& body, const std::string& tok) { return request("POST", "/mcp", body, tok); }

  // The tool's answer, read from its text.
  json tool(const std::string& name, const json& args, const std::string& tok) {
    // The answer is unwrapped twice: the body is JSON-RPC, and the text of its first content block
    // is JSON again. isError must be false, so this helper suits refusals that come as ordinary
    // results, but not failed argument checks.
    http::Response res = post(
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}},
        tok);
    EXPECT_EQ(res.status, 200) << res.body;
    json r = json::parse(res.body);
    EXPECT_EQ(r["result"]["isError"], false) << res.body;
    return json::parse(r["result"]["content"][0]["text"].get<std::string>());
  }
};

TEST_F(McpSelfHostTest, CallersNeedSignInAdministratorsActAndOrganisationsStayApart) {
  json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  // Even ping, which touches no data, needs a signed-in caller.
  EXPECT_EQ(post(ping, "").status, 401);
  EXPECT_EQ(post(ping, "not-a-token").status, 401);
  EXPECT_EQ(post(ping, token(alice)).status, 200);

  // A plain member: the server tools refuse without acting; the reading tools work.
  const json refusal = {{"status", "error"}, {"error", "Only administrators can use remote server install."}};
  // One argument set serves all these tools because check_arguments drops what a tool does not
  // declare. It must still cover their required arguments, since that check runs before the
  // administrator rule and its failure would hide the refusal.
  for (const char* name : {"server.exec", "server.listConnections", "deploy.start", "deploy_start", "server.reconcile",
                           "server.collectDiagnostics", "tessaryn.injectAgentConfigs"}) {
    json args = {{"project_id", "p"}, {"connection_id", "c"}, {"command", "id"}};
    EXPECT_EQ(tool(name, args, token(alice)), refusal) << name;
  }
  EXPECT_EQ(tool("projects.list", json::object(), token(alice))["status"], "ok");

  // An agent key of a plain member is a caller too, with the same rule.
  Answer key = call("POST", "/api/agent-keys", json{{"name", "agent"}, {"scopes", {"*"}}}, token(alice));
  // ASSERT, because the next line reads the key out of the body.
  ASSERT_EQ(key.status, 201) << key.body.dump();
  std::string agent_key = key.body["key"];
  EXPECT_EQ(post(ping, agent_key).status, 200);
  EXPECT_EQ(tool("projects.list", json::object(), agent_key)["status"], "ok");
  EXPECT_EQ(tool("server.exec", {{"connection_id", "c"}, {"command", "id"}}, agent_key), refusal);

  // Roles: built-ins and the caller's organisation's own.
  agent_tools::RoleStore(services).create_role(
      tenant::TenantTesting::organisation("org-a"),
      {{"role_id", "a_custom"}, {"label", "A's role"}, {"allowed_tools", {"collect_diagnostics"}}});
  auto ids = [&](const std::string& tok) {
    std::vector<std::string> out;
    json answer = tool("tessaryn.listAgentRoles", json::object(), tok);
    for (const auto& r : answer["roles"]) out.push_back(r["role_id"]);
    return out;
  };
  // Listing roles is not an administrator tool, so alice's plain token is enough.
  std::vector<std::string> of_a = ids(token(alice)), of_b = ids(admin_token(bob));
  EXPECT_NE(std::find(of_a.begin(), of_a.end(), "a_custom"), of_a.end());
  EXPECT_EQ(std::find(of_b.begin(), of_b.end(), "a_custom"), of_b.end());
  // No role is created for org-b in this test, so these seven are the built-in ones. The number
  // has to follow when that set changes.
  EXPECT_EQ(of_b.size(), 7u);
  // To bob the role does not exist: even an administrator's lookup stays within his own
  // organisation.
  EXPECT_EQ(tool("tessaryn.getAgentRole", {{"role_id", "a_custom"}}, admin_token(bob)),
            json({{"status", "error"}, {"error", "Role not found: a_custom"}}));
  EXPECT_EQ(tool("tessaryn.getAgentRole", {{"role_id", "a_custom"}}, token(alice))["role"]["label"], "A's role");
  // Another organisation's role is no role for the gate: refused before anything runs.
  json foreign = tool("server.collectDiagnostics", {{"project_id", "p"}, {"role_id", "a_custom"}}, admin_token(bob));
  // bob calls with an administrator token, so the administrator rule lets him pass and the refusal
  // comes from the role check.
  EXPECT_EQ(foreign["error_code"], "unknown_role") << foreign.dump(2);

  // Deploy jobs: the running one wins "latest" over a newer finished one; another organisation's job
  // is not there.
  jobs::Table& table = services.jobs.table(jobs::kDeployProgress);
  // The order of the two inserts matters: run-b goes in first, so done-b is the newer job and
  // "latest" has to prefer the running one. The upper-case "LATEST" below shows that the keyword's
  // case does not matter.
  table.insert("run-b", {{"status", "in_progress"}, {"log", {"step one"}}},
               tenant::TenantTesting::organisation("org-b"));
  table.insert("done-b", {{"status", "completed"}, {"log", {"done"}}}, tenant::TenantTesting::organisation("org-b"));
  json latest = tool("deploy.status", {{"deploy_id", "LATEST"}}, admin_token(bob));
  EXPECT_EQ(latest["deployment"]["job_id"], "run-b") << latest.dump(2);
  EXPECT_EQ(latest["deployment"]["latest_log"], "step one");
  // alice belongs to org-a, so an id that does exist in org-b is answered as not found.
  EXPECT_EQ(tool("deploy.logs", {{"deploy_id", "run-b"}}, token(alice)),
            json({{"status", "error"}, {"message", "No deployment found for id 'run-b'."}}));
  // Reading logs needs no administrator, and the name with an underscore works as a tool of its
  // own. The stored list of lines comes back as text.
  EXPECT_EQ(tool("deploy_logs", {{"deploy_id", "done-b"}}, token(bob)),
            json({{"status", "ok"}, {"job_id", "done-b"}, {"logs", "done"}}));
}

}  // namespace
}  // namespace zom::mcp
