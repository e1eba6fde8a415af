// The execution gate: the one path by which an agent-tool action is carried out, for the
// /api/agent-tools/execute route, the MCP server and in-process callers. It normalises the context,
// resolves the tool and the role, checks availability, role, scope and confirmation in a fixed order,
// fills a saved connection's secrets into the payload for the handler, and runs the handler. Every
// refusal and every handler failure is a result with `success` false and an `error_code`; the gate
// never throws for them.
//
//   json r = execute_tool(s, "deploy_project", {{"role_id", "deploy_agent"}, {"has_project", true}, ...},
//                         {{"project_id", "shop"}, {"confirmed", true}}, Caller{s.auth.tenant(req)});
//   // {"success": true, "data": {"status": "started", "job_id": ...}, "execution_meta": {...}}
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "auth/instance_mode.h"
#include "base/environment.h"
#include "base/tenant.h"

namespace zom {
class Services;
}

namespace zom::agent_tools {

using json = nlohmann::ordered_json;

// Who the call is made for, as the instance sees it: its tenant (base/tenant.h) decides which roles,
// saved connections and deploy jobs it reaches (the caller's organisation in self-host mode, the
// whole instance locally; nobody reaches none).
struct Caller {
  tenant::Tenant tenant;
  bool is_admin = true;
};

// (ok, normalised context) or (false, the failure result): the context step of the gate; the role is
// one the tenant sees.
std::pair<bool, json> normalize_execution_context(Services& s, const json& raw, const tenant::Tenant& tenant);

// initiated_by_role_id, initiated_by_role_label (the profile's label, else the role id),
// initiated_by_source (the execution source, "internal" when absent).
json execution_attribution_from_ctx(const json& context);

// The context of the MCP server's own calls: admin_agent, every hint true, source "mcp", the instance's
// runtime mode.
json mcp_default_execution_context(const auth::InstanceMode& mode);

// A failure result: success false, error_code, message, and details when not empty.
json failure(const std::string& code, const std::string& message, const json& details = json::object());

json execute_tool(Services& s, const std::string& tool_id, const json& context, const json& payload,
                  const Caller& caller);
// A copy of `base_context` with role_id, role (both `role_id`) and source put in, through the gate.
json execute_with_role(Services& s, const std::string& tool_id, const std::string& role_id, const json& base_context,
                       const json& payload, const std::string& source, const Caller& caller);

}  // namespace zom::agent_tools
