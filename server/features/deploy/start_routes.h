// POST /start-by-slug and POST /start.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_start_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
