/*
 * Gives other features one typed entry to deploys and holds almost no logic of its own. Starts,
 * rollbacks and diagnostics are forwarded with the shared Services, while job reads and cancels go
 * to the deploy progress table with the viewer's tenant, which decides what is visible.
 */
#include "services/deploy/door.h"

#include "services/deploy/rollback.h"
#include "services/deploy/version_numbers.h"
#include "services/deploy/versions.h"
#include "services/jobs/deploy_progress.h"
#include "services/services.h"

namespace zom::deploy {

// Keeps a reference, so the Services must outlive the Door, and its paths must be set before the
// Door is built.
Door::Door(Services& s) : s_(s), history_(s.paths.deploy_data) {}

StartOutcome Door::start(const DeployRequest& request, const Initiator& initiator, const tenant::Tenant& tenant,
                         const std::optional<std::string>& commit, const std::string& environment) {
  return start_deploy(s_, request, StartPath::kInProcess, initiator, tenant, commit, environment);
}

StartOutcome Door::rollback(const DeployRequest& request, const std::string& snapshot, const std::string& project_id,
                            const json& attribution, const std::optional<std::string>& triggered_by,
                            const tenant::Tenant& tenant, const std::optional<std::string>& version) {
  return start_project_rollback(s_, request, snapshot, project_id, attribution, triggered_by, tenant, version);
}

json Door::diagnostics(const DiagnosticsRequest& request, const tenant::Tenant& tenant) {
  return collect_diagnostics_bundle(s_.connections, s_.remote, request, tenant);
}

std::optional<std::string> Door::next_version(const std::string& project_folder,
                                              const std::optional<std::string>& app_project_id,
                                              const std::string& bump) {
  // The higher version wins: a folder at 1.4.0 with a history at 1.5.2 continues from 1.5.2, so a
  // patch bump gives 1.5.3.
  std::optional<std::string> current =
      max_semver(local_source_version(project_folder, s_.paths.home), local_history_floor(history_, app_project_id));
  if (!current) return std::nullopt;
  return compute_next_version(current, bump);
}

std::optional<DeployJob> Door::job(const std::string& job_id, const tenant::Tenant& viewer) const {
  std::optional<json> record = s_.jobs.table(jobs::kDeployProgress).view(job_id, viewer);
  if (!record) return std::nullopt;
  return DeployJob{job_id, DeployJobRecord::from_json(*record)};
}

std::vector<DeployJob> Door::jobs(const tenant::Tenant& viewer) const {
  std::vector<DeployJob> out;
  visit_jobs(viewer, [&](const DeployJob& job) {
    out.push_back(job);
    // Always true, so the visit runs to the end of the list.
    return true;
  });
  return out;
}

void Door::visit_jobs(const tenant::Tenant& viewer, const std::function<bool(const DeployJob&)>& fn) const {
  s_.jobs.table(jobs::kDeployProgress).visit_newest_first(viewer, [&](const std::string& id, const json& record) {
    // Each record is converted just before its call, so a false from fn spares the conversion of
    // the older ones.
    return fn(DeployJob{id, DeployJobRecord::from_json(record)});
  });
}

bool Door::cancel(const std::string& job_id, const tenant::Tenant& viewer) {
  jobs::Table& table = s_.jobs.table(jobs::kDeployProgress);
  return table.request_cancel(job_id, viewer);
}

}  // namespace zom::deploy
