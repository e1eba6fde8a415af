// Whose records an MCP tool call sees, and the small answer builders the tool families share.
#pragma once

#include <optional>
#include <string>

#include "base/tenant.h"
#include "features/mcp/tool.h"

namespace zom::mcp {

// The call's tenant (Call::tenant) for the tool families that create or act on organisation records:
// `refusal` {status: "error", error: "Could not resolve organization membership"} for nobody.
struct CallerScope {
  tenant::Tenant tenant;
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
