// Starting deploy jobs: the start routes, the in-process start of the agent tools, and the job a Git
// trigger mapping starts. Every start but the mapping's asks the VEK deploy gate, takes the per-target
// lock together with the "starting" record and hands the job to the job registry's runner; it answers
// before any step of the job runs. The job's thread releases the lock when it returns, whatever happened.
//
//   json answer = start_deploy_in_process(s, body);   // {"status":"started","job_id":...}
//                                                     // {"status":"blocked","error":...,"vek_policy":...}
//                                                     // {"status":"error","error":"A deployment is already in progress
//                                                     ..."}
//   MappingStart m = start_mapping_deploy(s, request, "webhook", {"Webhook: push to main"}, mapping_org);
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "services/deploy/deploy_request.h"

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
// `environment`), the target lock with the record, then the job. The request must have passed
// parse_deploy_request.
StartOutcome start_deploy(Services& s, const DeployRequest& request, StartPath path, const Initiator& initiator,
                          const std::optional<std::string>& org_id, const std::optional<std::string>& commit,
                          const std::string& environment = "production");

// The in-process start from a plain deploy body (the keys of DeployRequest; absent keys take the
// request's defaults, and set_auth_secret, auto_rollback, env_vars and zom_timezone are not taken).
// `org_id`, `commit_sha` (else `commit_hash`) and `environment` are read for the gate and the scope.
// Answers the started, blocked or busy map; never waits for the deploy. Throws http::ValidationError
// for a body that fails the request's validation, and http::HttpError 403 in self-host mode for a
// project folder outside the allowed project roots.
json start_deploy_in_process(Services& s, const json& body);

// A Git trigger's start: takes the target lock of the request (the busy text when another deploy
// holds it), creates the record ("Triggered by <trigger>...", the `init_log` lines) owned by
// `org_id`, and runs the mapping job (local detection, framework engine only, no version settling;
// history entries carry `trigger`). `trigger` is "webhook" or "github_poll". The request must have
// passed parse_deploy_request.
struct MappingStart {
  std::optional<std::string> job_id;  // started
  std::optional<std::string> error;   // not started: the busy text, or the refused project folder
};
MappingStart start_mapping_deploy(Services& s, const DeployRequest& request, const std::string& trigger,
                                  const std::vector<std::string>& init_log, const std::optional<std::string>& org_id);

// Self-host mode: "Project folder is outside the allowed project roots" unless the folder, resolved,
// lies in the allowed project roots and clear of the backend's installation and writable folders
// (projects::is_allowed_project_folder); local mode: none. Start routes answer it with 403.
std::optional<std::string> project_folder_refusal(Services& s, const std::string& project_folder);

}  // namespace zom::deploy
