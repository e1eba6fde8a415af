// Routes of the saved server connections (mounted under /api/deploy).
#pragma once

#include "core/api/router.h"

namespace zom::deploy {

// GET /connections and POST /connections.
http::Router connection_routes();

}  // namespace zom::deploy
