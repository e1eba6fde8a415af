// The job routes of /api/deploy: GET /progress/{job_id} and GET /active, answered from the deploy job
// table (deploys and project rollbacks), masked, and in self-host mode only the caller's organisation's.
#pragma once

#include "http/request.h"
#include "http/router.h"
#include "services/jobs/registry.h"
#include "services/services.h"

namespace zom::deploy {

void add_job_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
