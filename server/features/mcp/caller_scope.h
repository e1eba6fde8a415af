// Whose records an MCP tool call sees, and the small answer builders the tool families share.
#pragma once

#include <functional>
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

// An in-process operation for the call's tenant (the knowledge and chunk tools): its answer as it came,
// the refusal of caller_scope, or an operation's refusal (an http::HttpError) as
// {status: "error", error: its detail, status_code: its status}, so that an agent tells an unreachable
// store (503) from a missing record (404).
json in_scope(const Call& c, const std::function<json(const tenant::Tenant&)>& work);

// {status: "error", error: <text>}
json error_answer(const std::string& text);

// An argument as the frame handed it over (null when absent).
const json& arg(const Call& c, const std::string& name);
// A text argument, or none when it is absent, null or no text.
std::optional<std::string> text_arg(const Call& c, const std::string& name);

}  // namespace zom::mcp
