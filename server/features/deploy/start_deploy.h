// Starting deploy jobs: POST /start, POST /start-by-slug, the in-process start of the agent tools,
// and the job that a Git trigger mapping starts. Every start asks the VEK deploy gate (not the
// mapping path), takes the per-target lock together with the "starting" record and hands the job to
// the job registry's runner; it answers before any step of the job runs. A job cannot be cancelled;
// its thread releases the lock when it returns, whatever happened.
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

#include "features/deploy/deploy_request.h"
#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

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

// POST /start-by-slug and POST /start.
void add_start_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
