// The /api/deploy/profiles routes: the web UI's deploy profiles document.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

// GET /profiles/dash-image, GET /profiles, POST /profiles, PATCH /profiles.
void add_profile_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
