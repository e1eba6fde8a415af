// What other features ask of deploys, through `Services::deploy`: start a deploy, collect diagnostics, the
// next version of an app, the deploy job records (read, list, cancel) and the local deploy history.
//
//   StartOutcome started = s.deploy.start(request, {.role_id = "r1", .source = "agent"}, tenant);
//   if (started.job_id) { ... s.deploy.job(*started.job_id, tenant) ... }
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/deploy/deploy_request.h"
#include "services/deploy/diagnostics.h"
#include "services/deploy/history.h"
#include "services/deploy/job_flow.h"
#include "services/deploy/job_record.h"
#include "services/jobs/registry.h"

namespace zom {
class Services;
}

namespace zom::deploy {

// A deploy job as readers see it: its id and its record, masked.
struct DeployJob {
  std::string id;
  DeployJobRecord record;
};

class Door {
 public:
  explicit Door(Services& s);
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Starts a deploy of a checked request (parse_deploy_request) for `tenant`, as the agent tools and other
  // in-process starters do: the project folder rule (HttpError 403 in self-host mode), the VEK gate, the
  // target lock. Never waits for the deploy.
  StartOutcome start(const DeployRequest& request, const Initiator& initiator, const tenant::Tenant& tenant,
                     const std::optional<std::string>& commit = std::nullopt,
                     const std::string& environment = "production");

  // Starts the rollback of a project's target to one of its code snapshots (rollback.h); `version`: the
  // version the caller's history names for that snapshot.
  StartOutcome rollback(const DeployRequest& request, const std::string& snapshot, const std::string& project_id,
                        const json& attribution, const std::optional<std::string>& triggered_by,
                        const tenant::Tenant& tenant, const std::optional<std::string>& version = std::nullopt);

  // The diagnostics bundle of one deployed app (blocks for every section in turn).
  json diagnostics(const DiagnosticsRequest& request, const tenant::Tenant& tenant);

  // The version the next deploy of a project would get without an explicit one: the higher of the folder's
  // VERSION file and the local deploy history of the project, moved on by `bump` ("patch", "minor",
  // "major"); none when neither is known.
  std::optional<std::string> next_version(const std::string& project_folder,
                                          const std::optional<std::string>& app_project_id,
                                          const std::string& bump = "patch");

  // Deploy and rollback jobs the tenant sees, masked; newest first for the list. Another organisation's
  // job is not there, as an unknown one is not.
  std::optional<DeployJob> job(const std::string& job_id, const tenant::Tenant& viewer) const;
  std::vector<DeployJob> jobs(const tenant::Tenant& viewer) const;
  // The same, handed to `fn` one at a time until it answers false.
  void visit_jobs(const tenant::Tenant& viewer, const std::function<bool(const DeployJob&)>& fn) const;
  // Asks a running job the tenant sees to stop at its next step; false when there is no such job.
  bool cancel(const std::string& job_id, const tenant::Tenant& viewer);

  // The local deploy history (history.h), the one object of its file.
  const History& history() const { return history_; }

 private:
  Services& s_;
  History history_;
};

}  // namespace zom::deploy
