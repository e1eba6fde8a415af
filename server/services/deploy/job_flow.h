// Starting deploy jobs: the start routes, the in-process starts (the deploy door, start-by-slug), and
// the job a Git trigger mapping starts. Every start but the mapping's asks the VEK deploy gate, takes the
// per-target lock together with the "starting" record and hands the job to the job registry's runner;
// it answers before any step of the job runs. The job's thread releases the lock when it returns,
// whatever happened. Each start reads its project's settings once (project_settings.h) and the job
// builds its engine options from the request and them (options_for).
//
//   StartOutcome o = start_deploy(s, request, StartPath::kRoute, who, s.auth.tenant(req), commit);
//       // o.answer: {"status":"started","job_id":...}
//       //           {"status":"blocked","error":...,"vek_policy":...}                          (409)
//       //           {"status":"error","error":"A deployment is already in progress ..."}       (409)
//   MappingStart m = start_mapping_deploy(s, request, project, "webhook", {"Webhook: push to main"}, tenant);
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/project_settings.h"

namespace zom {
class Services;
}

namespace zom::deploy {

// Who asked for a deploy: the signed-in user's name and, for agent starts, the role that started it.
struct Initiator {
  std::optional<std::string> user;        // shown as triggered_by_user
  std::optional<std::string> role_id;     // initiated_by_role_id
  std::optional<std::string> role_label;  // initiated_by_role_label
  std::optional<std::string> source;      // initiated_by_source
  bool administrator = false;             // a self-host administrator: any allowed folder
};

// Where a start comes from; the job's steps differ a little between them (the route probes the server
// when nothing is detected locally and records a failed health check; the in-process start marks the
// folder's push event deployed).
enum class StartPath { kRoute, kInProcess };

// A start's outcome: a job id, or the refusal, with the answer the start routes give.
struct StartOutcome {
  std::optional<std::string> job_id;
  json answer;            // {"status":"started","job_id"}, the blocked map or the busy map
  int http_status = 200;  // 409 for blocked and busy
};

// The typed start: the project folder rule (HttpError 403 in self-host mode), the gate (for `commit` and
// `environment`), the target lock with the record, then the job. The request must have passed the
// request's validation. The first form reads the settings of the request's project; the second takes
// those the caller read already (start-by-slug).
StartOutcome start_deploy(Services& s, const DeployRequest& request, StartPath path, const Initiator& initiator,
                          const tenant::Tenant& tenant, const std::optional<std::string>& commit,
                          const std::string& environment = "production");
StartOutcome start_deploy(Services& s, const DeployRequest& request, const ProjectSettings& project, StartPath path,
                          const Initiator& initiator, const tenant::Tenant& tenant,
                          const std::optional<std::string>& commit, const std::string& environment = "production");

// A Git trigger's start: takes the target lock of the request (the busy text when another deploy
// holds it), creates the record ("Triggered by <trigger>...", the `init_log` lines) owned by
// `tenant`, and runs the mapping job (local detection, the registered engine of the detected type, no
// version settling; history entries carry `trigger`). `trigger` is "webhook" or "github_poll". The request must have
// passed the request's validation.
struct MappingStart {
  std::optional<std::string> job_id;  // started
  std::optional<std::string> error;   // not started: the busy text, or the refused project folder
};
// The first form reads the settings of the request's project; the second takes those the caller read.
// `administrator`: the mapping was registered by an administrator (any allowed folder).
MappingStart start_mapping_deploy(Services& s, const DeployRequest& request, const std::string& trigger,
                                  const std::vector<std::string>& init_log, const tenant::Tenant& tenant,
                                  bool administrator = false);
MappingStart start_mapping_deploy(Services& s, const DeployRequest& request, const ProjectSettings& project,
                                  const std::string& trigger, const std::vector<std::string>& init_log,
                                  const tenant::Tenant& tenant, bool administrator = false);

}  // namespace zom::deploy
