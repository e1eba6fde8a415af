/*
 * Derives the caller's organisation or tenant from the request's auth data, with self-host mode as
 * the only one that demands an organisation.
 */
#include "services/deploy/deploy_scope.h"

#include "auth/instance_mode.h"

namespace zom::deploy {

std::optional<std::string> safe_org_id(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> org_of(const tenant::Tenant& tenant) {
  if (!tenant.is_organisation()) return std::nullopt;
  return tenant.org_id();
}

tenant::Tenant current_tenant(Services& s, http::Request& req) {
  // Called only for its exceptions; without it a self-host caller lacking an organisation would
  // get a tenant back.
  current_org_id_open(s, req);
  return s.auth.tenant(req);
}

std::optional<std::string> current_org_id_open(Services& s, http::Request& req) {
  if (!s.instance_mode.self_host()) return std::nullopt;
  return safe_org_id(s.auth.tenant(req).require_org());
}

}  // namespace zom::deploy
