#include "features/mcp/caller_scope.h"

#include "base/json_access.h"

namespace zom::mcp {

CallerScope caller_scope(const Call& c) {
  if (!c.self_host) return {};
  std::optional<std::string> org = c.organisation();
  if (!org || org->empty()) return {std::nullopt, error_answer("Could not resolve organization membership")};
  return {org, std::nullopt};
}

json error_answer(const std::string& text) { return {{"status", "error"}, {"error", text}}; }

const json& arg(const Call& c, const std::string& name) { return json_access::member(c.args, name); }

std::optional<std::string> text_arg(const Call& c, const std::string& name) { return json_access::text(c.args, name); }

}  // namespace zom::mcp
