// Whose records an MCP tool call sees, and the small answer builders the tool families share.
#pragma once

#include <optional>
#include <string>

#include "base/tenant.h"
#include "features/mcp/tool.h"

namespace zom::mcp {

// Whose records an MCP tool call sees: the caller's tenant (base/tenant.h), made by the authenticator
// from the caller of the MCP request: local mode the whole instance; self-host mode the caller's
// organisation (the mode as the call carries it), nobody for a caller without one (or without a caller).
tenant::Tenant caller_tenant(const Call& c);

// The tenant with what the tool families that answer a caller without an organisation with a refusal
// need: `org`, the organisation argument of stores that take one (none for the whole instance), and
// `refusal` {status: "error", error: "Could not resolve organization membership"} for nobody.
struct CallerScope {
  tenant::Tenant tenant;
  std::optional<std::string> org;
  std::optional<json> refusal;
};
CallerScope caller_scope(const Call& c);

// {status: "error", error: <text>}
json error_answer(const std::string& text);

// An argument as the frame handed it over (null when absent).
const json& arg(const Call& c, const std::string& name);
// A text argument, or none when it is absent, null or no text.
std::optional<std::string> text_arg(const Call& c, const std::string& name);

}  // namespace zom::mcp
