// The local source store of /api/deploy: snapshots of a project folder published on this instance and
// served, guarded by an optional snapshot token, to another instance.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_local_source_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
