// The agent tool registry: the fixed table of every action an agent, the web UI or another caller may
// ask the backend to perform, each tool's availability rule, and the lookups over them. Read-only:
// nothing adds, removes or changes a row at run time.
//
//   Availability a = can_execute_tool("deploy_project", {{"has_project", true}});
//   // a.available false, a.reason "Requires a saved server connection."
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zom::agent_tools {

using json = nlohmann::ordered_json;

inline constexpr int kRegistryVersion = 2;

inline constexpr const char* kRoleObserver = "observer_agent";
inline constexpr const char* kRolePlanner = "planner_agent";
inline constexpr const char* kRoleCoder = "coder_agent";
inline constexpr const char* kRoleDeploy = "deploy_agent";
inline constexpr const char* kRoleDebug = "debug_agent";
inline constexpr const char* kRoleServerOps = "server_ops_agent";
inline constexpr const char* kRoleAdmin = "admin_agent";

// The seven built-in role ids, in the order of their definitions.
const std::vector<std::string>& builtin_role_ids();

struct ToolInput {
  std::string name;
  std::string type;  // "string", "integer", "boolean", "object", "array"
  bool required = false;
  std::string description;
};

// One row. Field order is the key order of its JSON form.
struct ToolDefinition {
  std::string tool_id;
  std::string label;
  std::string category;
  std::string description;
  std::string risk_level;
  bool requires_confirmation = false;
  std::string impact;
  std::string execution_mode;
  bool enabled = true;
  std::vector<std::string> default_allowed_roles;
  std::vector<ToolInput> inputs;
  std::string output_shape_summary;
  std::optional<std::string> related_ui_action;
  std::optional<std::string> related_mcp_tool;
  std::optional<std::string> related_api;
  std::optional<std::string> notes;
  std::string status = "available";

  json to_json() const;
  bool allows_role(const std::string& role_id) const;
};

struct Availability {
  bool available = true;
  std::string reason;  // empty when available
};

// Every row in table order; only enabled rows unless `include_disabled`.
std::vector<ToolDefinition> get_all_tools(bool include_disabled = false);
// The same as JSON, built once (the list route answers it as it stands).
const json& all_tools_json();
// The row with exactly this id (disabled rows too), or none.
const ToolDefinition* resolve_tool_definition(const std::string& tool_id);
json get_tool_confirmation_policy(const std::string& tool_id);
// The tool's availability rule over the hints of `context`; roles play no part.
Availability can_execute_tool(const std::string& tool_id, const json& context);
json evaluate_tool_availability(const std::string& tool_id, const json& context);
json get_available_tools_for_context(const json& context);
// Distinct MCP tool names of enabled rows, ascending.
std::vector<std::string> get_mcp_tool_names();
// MCP tool name -> tool id over all rows (the first row wins).
json get_registry_index_by_mcp_tool();
// Whether the registry gives the tool an availability rule (three tools have none).
bool has_availability_rule(const std::string& tool_id);
// Ids of the enabled rows whose default roles name `role_id`, ascending.
std::vector<std::string> tools_for_builtin_role(const std::string& role_id);

}  // namespace zom::agent_tools
