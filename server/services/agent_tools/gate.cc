/*
 * Carries out one agent-tool call as a fixed chain of checks. execute_tool first turns the raw
 * context into a normalised one, then hands it to `checked`, which tests the tool, its
 * availability, the role and the confirmation before it fills in connection secrets and runs the
 * handler. The order decides which error code a caller sees when several checks would fail, and it
 * keeps secrets out of refused calls. Results of `checked`, refusals included, then get an
 * `execution_meta` block and one log line.
 */
#include "services/agent_tools/gate.h"

#include <typeinfo>

#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/agent_tools/handlers.h"
#include "services/agent_tools/registry.h"
#include "services/agent_tools/roles.h"
#include "services/remote/connections.h"
#include "services/services.h"

namespace zom::agent_tools {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.agent_tools">(); }

// The context flags taken over from the caller. Normalising writes each of them, false when it was
// left out, so later code can read them without testing for presence.
const char* const kHints[] = {"is_admin", "has_ssh_credentials", "has_server_connection", "has_project",
                              "has_install_context"};

// Trims and lowercases before comparing, so " MCP " becomes "mcp". An unknown source such as "cli"
// is recorded as "internal" and is not refused.
std::string execution_source(const json& raw) {
  std::string source = str::lower(ja::trimmed_text(raw, "source").value_or(""));
  if (source == "ui" || source == "mcp" || source == "extension" || source == "internal") return source;
  return "internal";
}

// Falls back to the role id when the context has no profile, as with a legacy role name nobody
// knows, or when the profile's label is blank.
std::string role_label(const json& ctx) {
  std::string id = ctx.value("role_id", "");
  auto profile = ctx.find("role_profile");
  if (profile == ctx.end() || !profile->is_object()) return id;
  std::string label = ja::trimmed_text(*profile, "label").value_or("");
  return label.empty() ? id : label;
}

// The gate's secret step: a saved connection's password, key and sudo password for the payload keys the
// caller left empty. Only the handler sees the result.
void fill_connection_secrets(Services& s, json& payload, const Caller& caller) {
  std::string conn_id = ja::trimmed_text(payload, "connection_id").value_or("");
  if (conn_id.empty()) return;
  try {
    // Looked up under the caller's tenant, so a connection id the tenant does not reach fills in
    // nothing. The payload then goes on unchanged, and it is up to the handler to answer.
    std::optional<json> record = s.connections.record(conn_id, caller.tenant);
    if (!record) return;
    s.connections.fill_missing_secrets(payload, *record);
  } catch (const std::exception& e) {
    // A failed lookup does not stop the call; the handler runs with the payload as it is. The
    // exception text is masked before it is logged.
    logger()->warn("Failed to inject connection secrets: {}", redact::mask_sensitive_str(e.what()));
  }
}

// dynamic_cast also matches derived types, so a std::system_error is reported as "runtime_error".
// Types outside the three tests, such as the JSON library's own exceptions, come out as
// "exception".
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const http::HttpError*>(&e)) return "HttpError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  return "exception";
}

}  // namespace

json failure(const std::string& code, const std::string& message, const json& details) {
  json r = {{"success", false}, {"error_code", code}, {"message", message}};
  if (details.is_object() && !details.empty()) r["details"] = details;
  return r;
}

std::pair<bool, json> normalize_execution_context(Services& s, const json& raw, const tenant::Tenant& tenant) {
  if (!raw.is_object() || raw.empty()) return {false, failure("invalid_context", "Execution context is required.")};
  std::string role_id = ja::trimmed_text(raw, "role_id").value_or(""),
              role = ja::trimmed_text(raw, "role").value_or("");
  if (role_id.empty() && role.empty())
    return {false, failure("invalid_context", "Execution context must include role_id or role.")};
  std::string mode = "local";
  // A null runtime_mode counts as left out and gives "local"; any other value but the two names is
  // refused, not replaced by a default.
  if (auto it = raw.find("runtime_mode"); it != raw.end() && !it->is_null()) {
    if (!it->is_string() || (*it != "local" && *it != "self_host"))
      return {false, failure("invalid_context", "runtime_mode must be 'local' or 'self_host'.")};
    mode = it->get<std::string>();
  }
  // Profile and error can both be empty: {"role": "ghost"} passes here with no profile, and the
  // tool's own role list refuses it later. {"role_id": "ghost"} gives an error and stops at once.
  auto [profile, error] = RoleStore(s).get_role_for_execution(tenant, role_id, role);
  if (error) return {false, failure("unknown_role", *error)};
  std::string effective = profile ? (*profile)["role_id"].get<std::string>() : (!role_id.empty() ? role_id : role);
  json ctx = {{"role", effective}, {"role_id", effective}};
  if (profile) ctx["role_profile"] = *profile;
  ctx["runtime_mode"] = mode;
  for (const char* h : kHints) ctx[h] = ja::boolean(raw, h).value_or(false);
  ctx["execution_source"] = execution_source(raw);
  return {true, ctx};
}

// Expects a normalised context: it reads `execution_source`, which a raw context does not have, so
// a raw one would be put down as "internal".
json execution_attribution_from_ctx(const json& context) {
  std::string source = context.value("execution_source", "");
  return {{"initiated_by_role_id", context.value("role_id", "")},
          {"initiated_by_role_label", role_label(context)},
          {"initiated_by_source", source.empty() ? "internal" : source}};
}

json mcp_default_execution_context(const auth::InstanceMode& mode) {
  return {
      {"role", kRoleAdmin},  {"role_id", kRoleAdmin},       {"runtime_mode", mode.self_host() ? "self_host" : "local"},
      {"is_admin", true},    {"has_ssh_credentials", true}, {"has_server_connection", true},
      {"has_project", true}, {"has_install_context", true}, {"source", "mcp"}};
}

namespace {

// Returns the first refusal it meets, or the handler's result. Callers and tests rely on the
// order: a disabled role without a project hears that the project is missing, not that the role is
// disabled.
json checked(Services& s, const std::string& tool_id, const json& ctx, const json& raw_payload, const Caller& caller) {
  const ToolDefinition* tool = resolve_tool_definition(tool_id);
  if (!tool) return failure("unknown_tool", "Unknown tool_id: " + tool_id + ".");
  if (!tool->enabled) return failure("tool_disabled", "This tool is disabled in the registry.");

  json availability = evaluate_tool_availability(tool_id, ctx);
  if (!availability["available"].get<bool>()) {
    // The reason is given twice, at the top level and under `details`; both places are checked by
    // the tests.
    json r = failure("tool_not_available", "Tool is not available in current context.",
                     {{"reason", availability["reason"]}});
    r["reason"] = availability["reason"];
    return r;
  }

  // Tested with contains first because operator[] on a const JSON object must not be used with a
  // missing key.
  const json* profile = ctx.contains("role_profile") ? &ctx["role_profile"] : nullptr;
  const std::string role_id = ctx["role_id"].get<std::string>();
  if (profile) {
    if (!profile->value("enabled", true)) return failure("role_disabled", "This agent role is disabled.");
    std::string scope = profile->value("scope", "");
    if (scope.empty()) scope = "both";
    if (!scope_allows_runtime(scope, ctx["runtime_mode"].get<std::string>())) {
      const char* reason = "Role scope does not allow execution in this runtime.";
      json r = failure("tool_not_available", "Tool is not available in current context.", {{"reason", reason}});
      r["reason"] = reason;
      return r;
    }
    bool listed = false;
    // A profile without an `allowed_tools` list is treated as an empty list, so it may run
    // nothing.
    for (const auto& t : profile->value("allowed_tools", json::array()))
      if (t == tool_id) listed = true;
    if (!listed) return failure("tool_not_allowed_for_role", "This role is not allowed to execute this tool.");
  }
  // A second test, on the tool's side. A clone of admin_agent has the tool on its own list and
  // passes the loop above, but its id is not one the tool allows; it gets the custom-role message.
  if (!tool->allows_role(role_id))
    return failure("tool_not_allowed_for_role", profile && !is_builtin_id(role_id)
                                                    ? kCustomRoleRefusal
                                                    : "This role is not allowed to execute this tool.");

  // Works on a copy, so the secrets filled in below do not reach the caller's payload.
  json payload = raw_payload.is_object() ? raw_payload : json::object();
  bool confirmed =
      payload.contains("confirmed") && payload["confirmed"].is_boolean() && payload["confirmed"].get<bool>();
  if (!confirmed) {
    bool required = tool->requires_confirmation;
    // A role's policy can add a confirmation but not lift the one a tool requires. If the policy
    // is silent, a high-risk tool needs confirming and a merely operational one does not.
    if (!required && profile) {
      json policy = profile->value("confirmation_policy", json::object());
      if (policy.value("force_confirmation_for_high_risk", true) && tool->risk_level == "high") required = true;
      if (policy.value("force_confirmation_for_all_operational", false) &&
          (tool->impact == "operational" || tool->impact == "potentially_destructive"))
        required = true;
    }
    if (required) return failure("confirmation_required", "This action requires explicit confirmation.");
  }

  // Comes after the last refusal on role or confirmation, so a call turned down there never has
  // stored secrets loaded.
  fill_connection_secrets(s, payload, caller);

  const Handler* handler = find_handler(tool_id);
  if (!handler)
    return failure("tool_execution_not_implemented",
                   "This tool is registered but has no execution route yet (use the dedicated API or MCP bridge).");
  try {
    return (*handler)(HandlerCall{s, ctx, payload, caller});
  } catch (const http::HttpError& e) {
    logger()->error("agent tool {} failed: {}", tool_id, redact::mask_sensitive_str(e.what()));
    // The text of an HttpError is passed on to the caller, masked. Other exceptions are answered
    // with a general line, and their text goes to the log alone.
    return failure("execution_failed", redact::mask_sensitive_str(e.what()), {{"exception", kind_of(e)}});
  } catch (const std::exception& e) {
    logger()->error("agent tool {} failed ({}): {}", tool_id, kind_of(e), redact::mask_sensitive_str(e.what()));
    return failure("execution_failed", "Tool execution failed; see the backend log.", {{"exception", kind_of(e)}});
  }
}

}  // namespace

json execute_tool(Services& s, const std::string& tool_id, const json& context, const json& payload,
                  const Caller& caller) {
  // When `ok` is false, `ctx` holds the failure result and not a context, so it is returned as it
  // stands, without `execution_meta`.
  auto [ok, ctx] = normalize_execution_context(s, context, caller.tenant);
  if (!ok) {
    logger()->info("agent tool {} role=- source=- outcome={}", tool_id, ctx.value("error_code", ""));
    return ctx;
  }
  json result = checked(s, tool_id, ctx, payload, caller);
  result["execution_meta"] = {{"tool_id", tool_id},
                              {"role_id", ctx["role_id"]},
                              {"role_label", role_label(ctx)},
                              {"source", ctx["execution_source"]}};
  logger()->info("agent tool {} role={} source={} outcome={}", tool_id, ctx["role_id"].get<std::string>(),
                 ctx["execution_source"].get<std::string>(),
                 result.value("success", false) ? "success" : result.value("error_code", "error"));
  return result;
}

json execute_with_role(Services& s, const std::string& tool_id, const std::string& role_id, const json& base_context,
                       const json& payload, const std::string& source, const Caller& caller) {
  // Role and source are written over whatever the base context held, and the result is still
  // normalised by execute_tool like any other context.
  json ctx = base_context.is_object() ? base_context : json::object();
  ctx["role_id"] = role_id;
  ctx["role"] = role_id;
  ctx["source"] = source;
  return execute_tool(s, tool_id, ctx, payload, caller);
}

}  // namespace zom::agent_tools
