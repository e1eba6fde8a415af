// Whose records an MCP tool call sees, and the small answer builders the tool families share.
#pragma once

#include <optional>
#include <string>

#include "features/mcp/tool.h"

namespace zom::mcp {

// Local mode: every record (no organisation). Self-host mode: the caller's organisation; a caller
// without one sees nothing and is answered `refusal`.
struct CallerScope {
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
