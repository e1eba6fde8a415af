/*
 * Pins the registry table to exact totals and positions, then checks a row's JSON form, the
 * availability rules and the policy and MCP lookups. The tests share no fixture: each goes through
 * the registry's public functions and sees the same fixed table. Adding, removing or reclassifying
 * a row therefore breaks totals in several tests at once, and they have to be updated together
 * with the table.
 */
#include "services/agent_tools/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zom::agent_tools {
namespace {

TEST(AgentToolRegistry, TheTableAddsUpAsPublished) {
  std::vector<ToolDefinition> tools = get_all_tools(true);
  // An assertion that stops the test, because front(), back() and tools[7] below would be
  // undefined on a shorter vector.
  ASSERT_EQ(tools.size(), 51u);
  EXPECT_EQ(tools.front().tool_id, "get_system_version");
  EXPECT_EQ(tools[7].tool_id, "deploy_project");
  EXPECT_EQ(tools.back().tool_id, "get_capabilities");

  // Each row adds one to each of these three maps, so each map's counts must sum to the 51 rows:
  // 40+8+3, 29+19+3 and 37+11+2+1.
  std::map<std::string, int> risk, impact, mode;
  int confirm = 0, with_mcp = 0;
  std::set<std::string> ids, mcp;
  for (const auto& t : tools) {
    ++risk[t.risk_level];
    ++impact[t.impact];
    ++mode[t.execution_mode];
    confirm += t.requires_confirmation;
    // insert().second is false for an id already seen, so a duplicate fails here and is named in
    // the message.
    EXPECT_TRUE(ids.insert(t.tool_id).second) << t.tool_id;
    EXPECT_TRUE(t.allows_role(kRoleAdmin)) << t.tool_id;
    // With each row enabled, the lookups that skip disabled rows must reach the same totals as
    // get_all_tools(true).
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.status, "available");
    if (t.related_mcp_tool) {
      ++with_mcp;
      EXPECT_TRUE(mcp.insert(*t.related_mcp_tool).second) << *t.related_mcp_tool;
    }
  }
  EXPECT_EQ(risk, (std::map<std::string, int>{{"low", 40}, {"medium", 8}, {"high", 3}}));
  EXPECT_EQ(impact,
            (std::map<std::string, int>{{"read_only", 29}, {"operational", 19}, {"potentially_destructive", 3}}));
  EXPECT_EQ(mode, (std::map<std::string, int>{
                      {"mcp_bridge", 37}, {"existing_action", 11}, {"internal_helper", 2}, {"read_only", 1}}));
  EXPECT_EQ(confirm, 11);
  EXPECT_EQ(with_mcp, 40);

  std::vector<size_t> counts;
  // The counts follow the order of builtin_role_ids(). A tool counts once for each role that
  // allows it, so they sum to 225, far above 51.
  for (const auto& role : builtin_role_ids()) counts.push_back(tools_for_builtin_role(role).size());
  EXPECT_EQ(counts, (std::vector<size_t>{25, 26, 42, 24, 39, 18, 51}));

  int predicates = 0;
  for (const auto& t : tools) predicates += has_availability_rule(t.tool_id);
  // 51 rows less the three listed below that have no rule.
  EXPECT_EQ(predicates, 48);
  for (const char* id : {"list_projects", "get_deploy_logs", "get_capabilities"})
    EXPECT_FALSE(has_availability_rule(id));

  EXPECT_EQ(resolve_tool_definition("get_server_health")->related_api, "GET /api/deploy/health-history");
}

TEST(AgentToolRegistry, JsonFormHasEveryKeyInOrder) {
  json row = resolve_tool_definition("deploy_project")->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their presence; ordered_json keeps
  // the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tool_id", "label", "category", "description", "risk_level", "requires_confirmation", "impact",
                      "execution_mode", "enabled", "default_allowed_roles", "inputs", "output_shape_summary",
                      "related_ui_action", "related_mcp_tool", "related_api", "notes", "status"}));
  EXPECT_EQ(row["default_allowed_roles"], json({"deploy_agent", "admin_agent"}));
  EXPECT_EQ(
      row["inputs"][0],
      json({{"name", "project_id"}, {"type", "string"}, {"required", true}, {"description", "Project id or slug."}}));
  // An unset optional is written as null instead of being left out, which keeps all 17 keys in
  // each row.
  EXPECT_TRUE(row["related_api"].is_null());
  EXPECT_EQ(all_tools_json().size(), 51u);
}

// The cases also fix which rule speaks first. deploy_project with an empty context complains about
// the project, and about the server connection only once has_project is true. A context without
// runtime_mode is not treated as self-host, so reconcile_server then asks for credentials, not for
// an administrator.
TEST(AgentToolRegistry, AvailabilityRules) {
  struct Case {
    const char* tool;
    json ctx;
    bool available;
    const char* reason;
  } cases[] = {
      {"update_server_from_local",
       {{"runtime_mode", "self_host"}},
       false,
       "Available only when Tessaryn runs as a local control plane (not self-host runtime UI)."},
      {"update_server_from_local",
       {{"runtime_mode", "local"}, {"has_server_connection", true}},
       false,
       "Requires install context (host, credentials, install directory)."},
      {"update_server_from_local", {{"has_ssh_credentials", true}, {"has_install_context", true}}, true, ""},
      {"reconcile_server",
       {{"runtime_mode", "self_host"}, {"has_ssh_credentials", true}},
       false,
       "Self-host requires an administrator for this action."},
      {"reconcile_server",
       {{"runtime_mode", "self_host"}, {"has_ssh_credentials", true}, {"is_admin", true}},
       true,
       ""},
      {"reconcile_server",
       {{"runtime_mode", "self_host"}, {"is_admin", true}},
       false,
       "Requires SSH credentials or a saved server connection."},
      {"reconcile_server", json::object(), false, "Requires SSH credentials or a saved server connection."},
      {"deploy_project", json::object(), false, "Requires a project with a linked server."},
      {"deploy_project", {{"has_project", true}}, false, "Requires a saved server connection."},
      {"deploy_project", {{"has_project", true}, {"has_server_connection", true}}, true, ""},
      {"install_tessaryn_server", {{"runtime_mode", "cloud"}}, true, ""},
      {"get_install_history",
       {{"runtime_mode", "self_host"}},
       false,
       "Available only when Tessaryn runs as a local control plane (not self-host runtime UI)."},
      {"repair_stack",
       {{"has_server_connection", true}},
       false,
       "Requires install context (host, credentials, install directory)."},
      {"get_server_info", {{"has_project", true}}, false, "Requires SSH credentials or a saved server connection."},
      {"list_projects", json::object(), true, ""},
      {"LIST_PROJECTS", json::object(), false, "Unknown tool_id."},
  };
  // The reason is compared too, since a tool refused by the wrong rule would still match on
  // `available`.
  for (const auto& c : cases) {
    Availability a = can_execute_tool(c.tool, c.ctx);
    EXPECT_EQ(a.available, c.available) << c.tool << " " << c.ctx.dump();
    EXPECT_EQ(a.reason, c.reason) << c.tool << " " << c.ctx.dump();
  }
  // Hints are read as booleans only.
  EXPECT_FALSE(can_execute_tool("deploy_project", {{"has_project", "true"}, {"has_server_connection", 1}}).available);
}

TEST(AgentToolRegistry, PoliciesAndMcpLookups) {
  // An id outside the table gets a policy instead of an error, with confirmation required and high
  // risk, so a caller reading just those fields still asks.
  json unknown = get_tool_confirmation_policy("nope");
  EXPECT_EQ(unknown, json({{"tool_id", "nope"},
                           {"known", false},
                           {"requires_confirmation", true},
                           {"risk_level", "high"},
                           {"impact", "operational"}}));
  json known = get_tool_confirmation_policy("rollback_deploy");
  EXPECT_EQ(known["execution_mode"], "mcp_bridge");
  EXPECT_EQ(known["risk_level"], "high");

  std::vector<std::string> names = get_mcp_tool_names();
  EXPECT_EQ(names.size(), 40u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(get_registry_index_by_mcp_tool()["deploy.start"], "deploy_project");
  // As many entries as there are names, because no two rows share an MCP tool and the
  // first-row-wins rule drops nothing.
  EXPECT_EQ(get_registry_index_by_mcp_tool().size(), 40u);

  json evaluated = get_available_tools_for_context(json::object());
  // Unavailable tools stay in the list and carry their reason, so an empty context still yields 51
  // entries; the check also guards the index 7 below.
  ASSERT_EQ(evaluated.size(), 51u);
  EXPECT_EQ(evaluated[7]["availability"],
            json({{"available", false}, {"reason", "Requires a project with a linked server."}}));
  EXPECT_EQ(evaluated[7]["confirmation_policy"]["requires_confirmation"], true);
}

}  // namespace
}  // namespace zom::agent_tools
