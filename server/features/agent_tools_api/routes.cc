// The /api/agent-tools routes: the agent tool registry for the web UI and agents, which roles may run a
// tool, and the HTTP entry of the execution gate (always 200, refusals are results).
#include "auth/instance_mode.h"
#include "http/http_error.h"
#include "services/agent_tools/gate.h"
#include "services/agent_tools/registry.h"
#include "services/agent_tools/roles.h"
#include "services/feature_module.h"
#include "services/server_edition/access.h"

namespace zom::agent_tools_api {

namespace {

using agent_tools::kRegistryVersion;
using json = nlohmann::ordered_json;

// The yes/no facts a caller may state about its situation. Both request schemas and the defaults
// in evaluate are built from this list, so a name added here reaches all three.
const char* const kHints[] = {"is_admin", "has_ssh_credentials", "has_server_connection", "has_project",
                              "has_install_context"};

std::vector<http::Field> hint_fields() {
  std::vector<http::Field> f;
  for (const char* h : kHints) f.push_back(http::bool_field(h).def(false));
  return f;
}

// Built on the first call and shared afterwards; initialisation of a static local is thread-safe.
http::SchemaPtr evaluate_schema() {
  static const http::SchemaPtr schema = [] {
    std::vector<http::Field> ctx = {http::str_field("runtime_mode").max_len(32).describe("local or self_host")};
    for (auto& f : hint_fields()) ctx.push_back(f);
    auto context = http::make_schema("AvailabilityContext", ctx);
    return http::make_schema("EvaluateToolsRequest", {http::obj_field("context").object(context)});
  }();
  return schema;
}

http::SchemaPtr execute_schema() {
  static const http::SchemaPtr schema = [] {
    std::vector<http::Field> ctx = {http::str_field("role_id")
                                        .max_len(http::kMaxNameChars)
                                        .describe("Agent role id (preferred)")
                                        .example("observer_agent"),
                                    http::str_field("role").max_len(http::kMaxNameChars).describe("Legacy role name"),
                                    http::str_field("runtime_mode").max_len(32).describe("local or self_host"),
                                    http::str_field("source").max_len(32).describe("ui, mcp, extension or internal")};
    for (auto& f : hint_fields()) ctx.push_back(f);
    // Created directly because a check across two fields is added to it before it goes into the
    // request schema.
    auto context = std::make_shared<http::Schema>("ExecutionContext", ctx);
    // Neither role field is required by itself, so the rule that one of them must be filled is
    // checked on the whole object. An empty string counts as missing: an empty role_id with role
    // "observer_agent" passes, an empty role_id alone fails. The returned text is the error,
    // nullopt means valid.
    context->object_checks.push_back([](json& v) -> std::optional<std::string> {
      auto filled = [&](const char* key) {
        return v.contains(key) && v[key].is_string() && !v[key].get_ref<const std::string&>().empty();
      };
      if (filled("role_id") || filled("role")) return std::nullopt;
      return "Provide role_id or role in context.";
    });
    return http::make_schema(
        "ExecuteToolRequest",
        {http::str_field("tool_id").required().max_len(http::kMaxNameChars).example("get_system_version"),
         http::obj_field("context").required().object(context),
         http::obj_field("payload").def(json::object()).describe("The tool's inputs, confirmed, connection_id")});
  }();
  return schema;
}

http::Response list_tools(Services& s, http::Request& req) {
  return http::Response::json_body(
      {{"status", "ok"}, {"registry_version", kRegistryVersion}, {"tools", agent_tools::all_tools_json()}});
}

// A role is listed when it passes three tests: it is enabled, the tool's own definition accepts
// it, and its allowed_tools names the tool. The last two are separate, so a role that lists a tool
// its definition does not accept is left out.
http::Response roles_for_tool(Services& s, http::Request& req) {
  // Comes before the lookup, so a caller without the right learns nothing about which tools exist.
  server_edition::require_admin_if_self_host(s, req);
  std::string tool_id = req.valid_query()["tool_id"].get<std::string>();
  const agent_tools::ToolDefinition* tool = agent_tools::resolve_tool_definition(tool_id);
  // A disabled tool is answered like an unknown one here, while one_tool still describes it.
  if (!tool || !tool->enabled) throw http::HttpError::not_found("unknown_tool_id");
  json allowed = json::array();
  // Roles are read for the caller's tenant, so the answer can differ between organisations.
  for (const auto& role : agent_tools::RoleStore(s).list_roles_for_api(s.auth.tenant(req))) {
    std::string id = role.value("role_id", "");
    // A role without an "enabled" field counts as enabled; one without allowed_tools counts as
    // allowing nothing and is dropped below.
    if (!role.value("enabled", true) || !tool->allows_role(id)) continue;
    bool listed = false;
    for (const auto& t : role.value("allowed_tools", json::array()))
      if (t == tool_id) listed = true;
    if (!listed) continue;
    std::string label = role.value("label", "");
    allowed.push_back({{"role_id", id}, {"label", label.empty() ? id : label}});
  }
  return http::Response::json_body({{"status", "ok"},
                                    {"registry_version", kRegistryVersion},
                                    {"tool_id", tool_id},
                                    {"allowed_roles", std::move(allowed)}});
}

// Completes the context, asks the registry which tools are available in it, and returns the
// completed context too, so the caller sees what was judged. Unlike execute, it takes is_admin and
// runtime_mode as the body gives them.
http::Response evaluate(Services& s, http::Request& req) {
  json body = req.valid_body();
  json ctx = body.contains("context") && body["context"].is_object() ? body["context"] : json::object();
  // Fills the gaps so that each hint is present: an empty body is judged with all five set to
  // false.
  for (const char* h : kHints)
    if (!ctx.contains(h)) ctx[h] = false;
  // An explicit null means the same as leaving the field out.
  if (ctx.contains("runtime_mode") && ctx["runtime_mode"].is_null()) ctx.erase("runtime_mode");
  return http::Response::json_body({{"status", "ok"},
                                    {"registry_version", kRegistryVersion},
                                    {"context", ctx},
                                    {"tools", agent_tools::get_available_tools_for_context(ctx)}});
}

// Checks the caller, rebuilds the context from the body, and hands tool, context and payload to
// the execution gate, whose result becomes the body whether the tool ran or was refused.
http::Response execute(Services& s, http::Request& req) {
  // Holds a user only when the administrator rule applied; when empty, the context keeps the
  // body's own claims.
  std::optional<auth::CurrentUser> admin = server_edition::require_admin_if_self_host(s, req);
  json body = req.valid_body();
  json ctx = json::object();
  // Nulls are dropped, so the gate sees a null field as one that was not sent.
  for (const auto& [k, v] : body["context"].items())
    if (!v.is_null()) ctx[k] = v;
  // The caller's tenant: its organisation in self-host mode (roles, connections and jobs of another are
  // unknown to it), the whole instance locally.
  agent_tools::Caller caller{s.auth.tenant(req), true};
  // Must follow the copy above, so that these values replace the body's: "runtime_mode": "local"
  // becomes "self_host".
  if (admin) {
    // The instance decides what a self-host caller is, whatever the body claims.
    ctx["runtime_mode"] = "self_host";
    ctx["is_admin"] = true;
  }
  // payload can be read without a check because the schema fills in an empty object when it is
  // left out.
  return http::Response::json_body(
      agent_tools::execute_tool(s, body["tool_id"].get<std::string>(), ctx, body["payload"], caller));
}

// Looks up one definition and adds its confirmation policy. There is no test for `enabled`, so a
// disabled tool can still be read.
http::Response one_tool(Services& s, http::Request& req) {
  const std::string& tool_id = req.param("tool_id");
  const agent_tools::ToolDefinition* tool = agent_tools::resolve_tool_definition(tool_id);
  if (!tool) throw http::HttpError::not_found("unknown tool_id");
  return http::Response::json_body({{"status", "ok"},
                                    {"registry_version", kRegistryVersion},
                                    {"tool", tool->to_json()},
                                    {"confirmation_policy", agent_tools::get_tool_confirmation_policy(tool_id)}});
}

// Two levels of access are set here: signed_in for routes that only describe tools, and
// server_edition::guard for the two whose handlers also demand an administrator in self-host mode.
// A new route has to choose one of them.
void add_routes(http::Router& r, Services& s) {
  // Listing, evaluating and reading a tool: a signed-in caller (a user or an agent key) in self-host mode.
  auto signed_in = [](http::Route& route) -> http::Route& {
    return route.guarded(http::Scope::SelfHostSignedIn).refusals("Sign in required.");
  };
  // "/" is the prefix itself; "//" is the prefix with its trailing "/" (both forms are asked for).
  signed_in(r.get("/", with(s, list_tools))).describe("Agent tool registry").tag("agent-tools");
  signed_in(r.get("//", with(s, list_tools))).hidden();
  server_edition::guard(r.get("/roles-for-tool", with(s, roles_for_tool)))
      .query({http::str_field("tool_id").required().max_len(http::kMaxNameChars)})
      .errors_as(http::Envelope::Status, {errors::Code::NotFound})
      .describe("Roles that may run a tool")
      .tag("agent-tools");
  signed_in(r.post("/evaluate", with(s, evaluate)))
      .body(evaluate_schema())
      .describe("Tool availability in a context")
      .tag("agent-tools");
  server_edition::guard(r.post("/execute", with(s, execute)))
      .body(execute_schema())
      .describe("Run a tool through the execution gate")
      .tag("agent-tools")
      .sensitive();
  // This pattern would also fit "roles-for-tool", which has a route of its own above.
  signed_in(r.get("/{tool_id}", with(s, one_tool)))
      .errors_as(http::Envelope::Status, {errors::Code::NotFound})
      .describe("One agent tool")
      .tag("agent-tools");
}

}  // namespace

// The paths in add_routes are relative to this prefix: "/evaluate" is served as
// /api/agent-tools/evaluate.
FeatureModule module() {
  return {.name = "agent_tools_api",
          .prefix = "/api/agent-tools",
          .order = router_order::agent_tools,
          .add_routes = add_routes};
}

}  // namespace zom::agent_tools_api
