/*
 * Answers polling and cancelling of deploy jobs over HTTP. Each handler resolves the caller's
 * tenant first and hands it to the lookup, so the table or the deploy service applies the
 * ownership rule, not the handler. The two reads go straight to the kDeployProgress table, while a
 * cancel goes through s.deploy. A job that cannot be found for the caller is still a 200 answer
 * with fixed fields, so clients must read the body and not the status code.
 */
#include "features/deploy/job_routes.h"

#include "auth/instance_mode.h"
#include "services/deploy/deploy_scope.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"

namespace zom::deploy {

namespace {

using json = nlohmann::ordered_json;

http::Response job_progress(Services& s, http::Request& req) {
  const tenant::Tenant viewer = current_tenant(s, req);
  auto record = s.jobs.table(jobs::kDeployProgress).view(req.param("job_id"), viewer);
  if (!record) return http::Response::json_body(json{{"status", "unknown"}, {"progress", 0}, {"log", json::array()}});
  return http::Response::json_body(*record);
}

http::Response active_job(Services& s, http::Request& req) {
  const tenant::Tenant viewer = current_tenant(s, req);
  auto entry = s.jobs.table(jobs::kDeployProgress).newest_active(viewer);
  if (!entry) return http::Response::json_body(json{{"status", "ok"}, {"active", false}});
  json out = {{"status", "ok"}, {"active", true}, {"job_id", entry->id}};
  // Record keys overwrite the preset ones. A record with status "in_progress" replaces "ok" but
  // keeps the first position, because ordered_json leaves an existing key where it is; new keys
  // are appended in record order.
  if (entry->record.is_object())
    for (auto it = entry->record.begin(); it != entry->record.end(); ++it) out[it.key()] = it.value();
  return http::Response::json_body(out);
}

// Cancel of a running deploy or rollback: its running remote command is ended (the job's SSH session
// closes) and the job ends "cancelled". A finished, unknown or foreign job: `cancelled` false.
http::Response cancel_job(Services& s, http::Request& req) {
  const tenant::Tenant viewer = current_tenant(s, req);
  if (!s.deploy.cancel(req.param("job_id"), viewer))
    return http::Response::json_body(
        json{{"status", "ok"}, {"cancelled", false}, {"message", "No running deploy job with this id."}});
  return http::Response::json_body(json{{"status", "ok"}, {"cancelled", true}});
}

}  // namespace

void add_job_routes(http::Router& r, Services& s) {
  r.get("/progress/{job_id}", with(s, job_progress))
      .describe("Progress of a deploy or rollback job; status \"unknown\" for a job this caller cannot see")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.get("/active", with(s, active_job))
      .describe("The newest active deploy or rollback job, merged over {status, active, job_id}")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.post("/cancel/{job_id}", with(s, cancel_job))
      .describe("Cancel a running deploy or rollback job: its remote command is ended and it ends \"cancelled\"")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
