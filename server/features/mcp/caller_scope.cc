#include "features/mcp/caller_scope.h"

#include "base/json_access.h"
#include "services/services.h"

namespace zom::mcp {

tenant::Tenant caller_tenant(const Call& c) {
  if (!c.self_host) return tenant::Tenant::local();
  // Self-host mode (as the call carries it): the caller's organisation; without a caller, or for one
  // without an organisation, nobody.
  return c.s.auth.organisation_tenant_of(c.caller.value_or(auth::CurrentUser{}));
}

CallerScope caller_scope(const Call& c) {
  tenant::Tenant t = caller_tenant(c);
  if (t.owns_nothing()) return {t, std::nullopt, error_answer("Could not resolve organization membership")};
  return {t, t.whole_instance() ? std::nullopt : std::optional<std::string>(t.org_id()), std::nullopt};
}

json error_answer(const std::string& text) { return {{"status", "error"}, {"error", text}}; }

const json& arg(const Call& c, const std::string& name) { return json_access::member(c.args, name); }

std::optional<std::string> text_arg(const Call& c, const std::string& name) { return json_access::text(c.args, name); }

}  // namespace zom::mcp
