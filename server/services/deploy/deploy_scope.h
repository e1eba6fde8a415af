// The organisation rule of the /api/deploy routes: open in local mode, the caller's organisation in self-host mode.
#pragma once

#include <optional>
#include <string>

#include "http/request.h"
#include "services/services.h"

namespace zom::deploy {

// The caller's organisation on a route declaring http::Scope::SelfHostMember (which the frame checked
// before the handler: the tenant's require_org). Local mode: none. Self-host mode: the organisation
// id of the caller kept on the request; 401 "Sign in required." / "Could not resolve organization
// membership" as the scope's check.
std::optional<std::string> current_org_id_open(Services& s, http::Request& req);

// The value when it is non-empty text, else none.
std::optional<std::string> safe_org_id(const std::optional<std::string>& value);

}  // namespace zom::deploy
