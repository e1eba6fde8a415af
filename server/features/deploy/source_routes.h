// The team source flow of /api/deploy: receive and commit, push status, mark deployed, the snapshot
// download for paired instances, and the pull from a team server.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_source_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
