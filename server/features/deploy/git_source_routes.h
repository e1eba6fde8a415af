// The Git source routes of /api/deploy: a bare repository and its working copy on a server set up and
// pulled over SSH, local snapshots committed into it, and the snapshot bridge from another instance.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_git_source_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
