#include "services/deploy/deploy_scope.h"

#include "auth/instance_mode.h"

namespace zom::deploy {

std::optional<std::string> safe_org_id(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> current_org_id_open(Services& s, http::Request& req) {
  if (!auth::instance_mode::is_self_host_runtime(s.env)) return std::nullopt;
  return safe_org_id(s.auth.tenant(req).require_org());
}

}  // namespace zom::deploy
