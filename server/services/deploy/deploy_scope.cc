#include "services/deploy/deploy_scope.h"

#include "auth/instance_mode.h"
#include "http/http_error.h"

namespace zom::deploy {

std::optional<std::string> safe_org_id(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> current_org_id_open(Services& s, http::Request& req) {
  if (!auth::instance_mode::is_self_host_runtime()) return std::nullopt;
  std::optional<auth::CurrentUser> user = s.auth.get_optional_current_user(req);
  if (!user) throw http::HttpError(401, "Sign in required.");
  if (!user->org_id || user->org_id->empty()) throw http::HttpError(401, "Could not resolve organization membership");
  return safe_org_id(user->org_id);
}

}  // namespace zom::deploy
