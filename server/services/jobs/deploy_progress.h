// The deploy job table: deploys of every path and project rollbacks share it.
#pragma once

#include <nlohmann/json.hpp>

#include "services/jobs/registry.h"

namespace zom::jobs {

inline constexpr const char* kDeployProgress = "deploy_progress";

// Statuses: "starting" (created), "in_progress" (an engine runs its steps), "running" (a rollback runs),
// "completed", "error". "deploying" counts as active although nothing writes it.
TableSpec deploy_progress_spec();

// A deploy job record as every answer shows it: values under secret-named keys become the redaction
// mark at any depth; each `log` line, `current` and `error` lose credentials, database passwords and
// the like.
json mask_deploy_progress(const json& record);

}  // namespace zom::jobs
