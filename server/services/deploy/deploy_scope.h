// The organisation rule of the /api/deploy routes: open in local mode, the caller's organisation in self-host mode.
#pragma once

#include <optional>
#include <string>

#include "http/request.h"
#include "services/services.h"

namespace zom::deploy {

// Local mode: no organisation, every caller passes. Self-host mode: 401 "Sign in required."
// without a signed-in user or agent key, 401 "Could not resolve organization membership" for a
// caller without an organisation, else the caller's organisation id.
std::optional<std::string> current_org_id_open(Services& s, http::Request& req);

// The value when it is non-empty text, else none.
std::optional<std::string> safe_org_id(const std::optional<std::string>& value);

}  // namespace zom::deploy
