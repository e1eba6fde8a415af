// The organisation rule of the /api/deploy routes: open in local mode, the caller's organisation in self-host mode.
#pragma once

#include <optional>
#include <string>

#include "base/tenant.h"
#include "http/request.h"
#include "services/services.h"

namespace zom::deploy {

// The caller's organisation on a route declaring http::Scope::SelfHostMember (which the frame checked
// before the handler: the tenant's require_org). Local mode: none. Self-host mode: the organisation
// id of the caller kept on the request; 401 "Sign in required." / "Could not resolve organization
// membership" as the scope's check.
std::optional<std::string> current_org_id_open(Services& s, http::Request& req);

// The caller's tenant (base/tenant.h) on a route declaring http::Scope::SelfHostMember, after the same
// 401s as current_org_id_open: local mode the whole instance, self-host mode the caller's organisation.
tenant::Tenant current_tenant(Services& s, http::Request& req);

// The organisation of an organisation tenant; none for the whole instance and for a caller without one
// (what the folder rule and the event scopes take).
std::optional<std::string> org_of(const tenant::Tenant& tenant);

// The value when it is non-empty text, else none.
std::optional<std::string> safe_org_id(const std::optional<std::string>& value);

}  // namespace zom::deploy
