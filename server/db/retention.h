// Retention clean-up of the health-check and metric tables, run once per start-up.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zom::db {

class Adapter;

// Whole days from a stored retention setting: a JSON number > 0 (fraction cut), else `fallback`.
int retention_days(const nlohmann::ordered_json& stored, int fallback);

// Deletes health_checks and metrics rows older than their windows; never throws.
void run_retention_cleanup(Adapter& adapter);

}  // namespace zom::db
