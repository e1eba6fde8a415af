/*
 * Holds the refusal texts and applies them in two ways: guard() declares the rule on a route,
 * while require_admin_if_self_host() checks a request directly and hands back the admitted user.
 */
#include "services/server_edition/access.h"

#include "auth/auth_manager.h"
#include "auth/instance_mode.h"
#include "http/http_error.h"
#include "services/services.h"

namespace zom::server_edition {

const AdminRule& remote_install_rule() {
  static const AdminRule rule{"Sign in required to use remote server install.",
                              "Only administrators can use remote server install."};
  return rule;
}

const AdminRule& admin_only_rule() {
  static const AdminRule rule{"Sign in required.", "Administrators only."};
  return rule;
}

http::Route& guard(http::Route& route, const AdminRule& rule) {
  return route.guarded(http::Scope::SelfHostAdmin).refusals(rule.sign_in, rule.not_admin);
}

std::optional<auth::CurrentUser> require_admin_if_self_host(Services& s, http::Request& req, const AdminRule& rule) {
  if (!s.instance_mode.self_host()) return std::nullopt;
  std::optional<auth::CurrentUser> user;
  try {
    user = s.auth.get_optional_current_user(req);
  } catch (const http::HttpError&) {
    user.reset();
  }
  if (!user) throw http::HttpError(401, rule.sign_in);
  if (!s.auth.is_administrator(*user)) throw http::HttpError(403, rule.not_admin);
  return user;
}

}  // namespace zom::server_edition
