// The project rollback routes of /api/deploy: the snapshot list of a project on a saved server, and a
// rollback started as a job of the deploy job table under the per-target lock.
#pragma once

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

// GET /connections/{conn_id}/projects/{project_id}/rollbacks and POST .../rollback.
void add_rollback_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
