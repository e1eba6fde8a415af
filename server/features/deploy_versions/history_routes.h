// The deploy history routes (/history) and the rollback archives of a server installation.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

void add_history_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
