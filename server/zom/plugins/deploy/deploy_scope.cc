/*
 * Works out which organisation a deploy request belongs to. Local mode has none and returns an
 * empty optional without looking at the caller; self-host returns a non-empty id or throws 401.
 */
#include "deploy_scope.h"

#include "core/api/http_error.h"
#include "core/auth/current_user.h"
#include "core/instance_mode.h"
#include "core/utils/strings.h"

// Builds without the sign-in module resolve nobody (self-host routes then answer 401).
namespace zom::auth {
std::optional<CurrentUser> get_optional_current_user(http::Request& req) __attribute__((weak));
}

namespace zom::deploy {

std::optional<std::string> safe_org_id(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> current_org_id_open(http::Request& req) {
  if (!instance_mode::is_self_host_runtime()) return std::nullopt;
  std::optional<auth::CurrentUser> user;
  // A weak function that is not linked in has a null address, so it is tested before the call.
  if (&auth::get_optional_current_user != nullptr) user = auth::get_optional_current_user(req);
  if (!user) throw http::HttpError(401, "Sign in required.");
  // Must not return an empty optional here, because callers would take it for local mode.
  if (!user->org_id || user->org_id->empty()) throw http::HttpError(401, "Could not resolve organization membership");
  return safe_org_id(user->org_id);
}

}  // namespace zom::deploy
