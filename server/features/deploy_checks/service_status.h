// The state of every zom-* unit on a server, and the routes that watch deployed apps.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "http/router.h"
#include "services/remote/ssh_executor.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// POST /health-record, GET /health-history (health_store.h), POST /service-status, POST /diagnostics.
void add_health_routes(http::Router& r, Services& s);

// {status "ok", services, count}, or {status "ok", services [], message "No ZOM services found"}:
// the listing, the bulk read and the health probe, each one SSH call (the probe only when a unit is
// active with a known port).
json service_status(const remote::Executor& ssh, const remote::SSHCredentials& creds);

// The service records from the bulk command's output (health "unknown"), in the order of `units`.
json parse_service_status(const std::vector<std::string>& units, const std::string& bulk_output);

}  // namespace zom::deploy
