/*
 * Answers the snapshot list of a project on a saved server, and starts the rollback to one of
 * those snapshots. Listing is synchronous: it finds the tenant's connection, decrypts its secrets,
 * runs one command over SSH and parses the output. Starting a rollback builds a deploy request
 * from the body, checks the folders it would empty, and hands over to the deploy service, whose
 * answer and status are returned as they are. The outcome of the rollback itself is read later
 * from the job's record.
 */
#include "features/deploy_versions/rollback_routes.h"

#include <chrono>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/rollback.h"
#include "services/deploy_kit/rollback_commands.h"
#include "services/deploy_kit/validators.h"
#include "services/feature_module.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

namespace {

auto& logger() { return log::named<"zom.deploy.rollback">(); }

constexpr std::chrono::seconds kListingTimeLimit{30};

http::Response list_project_rollbacks(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json q = req.valid_query();
  auto record = s.connections.record(req.param("conn_id"), tenant);
  if (!record) return http::status_error(404, "Connection not found");

  remote::SSHCredentials creds = s.connections.credentials_of(*record);
  json secrets = s.connections.decrypt_secrets(*record);
  remote::RunOptions opts;
  // A page waits for this answer: one attempt, bounded (a listing takes a moment on any server).
  opts.retries = 0;
  opts.time_limit = kListingTimeLimit;
  opts.sudo = str::lower(str::trim(creds.username)) != "root";
  if (opts.sudo && secrets.contains("sudoPassword")) opts.sudo_password = secrets["sudoPassword"].get<std::string>();
  // The route marks this field as required, so it can be read here without a fallback.
  std::string root = q["remote_app_root"].get<std::string>();
  remote::CommandResult r = s.remote.run(creds, deploy_kit::list_snapshots_command(root).render(), opts);
  if (r.exit_code != 0) {
    // The listing itself never fails, so this is the connection or sudo: an error, not an empty list.
    std::string why = redact::mask_sensitive_str(str::trim(r.err.empty() ? r.out : r.err));
    logger()->error("Listing the rollback snapshots of {} failed: {}", redact::mask_sensitive_str(root), why);
    // A refused host key answers 409, since the operator has to settle it, and other failures
    // answer 500. Unlike the archive listing, the masked reason is sent to the caller. The fixed
    // text stands in when nothing is left after trimming, as with a stderr of only blanks.
    return http::status_error(r.host_key_refused ? 409 : 500,
                              why.empty() ? "Could not list the rollback snapshots." : why);
  }
  return http::Response::json_body(json{{"status", "ok"}, {"rollbacks", parse_snapshot_listing(r.out)}});
}

// Everything that can be refused from the request alone is checked before the deploy service is
// called, so a bad folder never creates a job.
http::Response start_rollback(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json q = req.valid_query();
  const json body = req.valid_body();
  DeployRequest request = read_deploy_request(body);
  // The two folders the rollback empties: never a system or shared folder.
  json problems = json::object();
  // Both folders are checked before anything is thrown, so one answer can report problems with
  // both, each under its own field name.
  if (auto e = deploy_kit::check_remote_path_safety(request.remote_app_root, "remote_app_root"))
    problems["remote_app_root"] = json::array({*e});
  if (auto e = deploy_kit::check_remote_path_safety(request.web_root, "web_root"))
    problems["web_root"] = json::array({*e});
  if (!problems.empty()) throw http::ValidationError(problems);

  // The name is not checked against the server here. One that matches no snapshot still starts a
  // job, and the refusal appears as the error in that job's record.
  std::string snapshot = q["snapshotFilename"].get<std::string>();
  std::string project_id = req.param("project_id");
  std::optional<std::string> triggered_by = resolve_triggered_by_user(body);

  std::optional<std::string> version;
  // A blank version counts as none, and " 0.0.2 " is passed on as "0.0.2". Without a version, the
  // rollback takes it from the snapshot's own web root.
  if (auto v = q.find("version"); v != q.end() && v->is_string() && !str::trim(v->get<std::string>()).empty())
    version = str::trim(v->get<std::string>());
  StartOutcome started =
      s.deploy.rollback(request, snapshot, project_id, attribution_of(body), triggered_by, tenant, version);
  // This returns once the start is decided, not when the rollback ends. A target held by another
  // job comes back as 409 through the same two fields.
  return http::Response::json_body(started.answer, started.http_status);
}

}  // namespace

void add_rollback_routes(http::Router& r, Services& s) {
  r.get("/connections/{conn_id}/projects/{project_id}/rollbacks", with(s, list_project_rollbacks))
      .query({http::str_field("remote_app_root").required().describe("Application root on the server")})
      .describe("Code snapshots of a project on a saved server, newest first")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.post("/connections/{conn_id}/projects/{project_id}/rollback", with(s, start_rollback))
      .query({http::str_field("snapshotFilename").required().describe("The snapshot to put back"),
              http::str_field("version")
                  .check([](json& v) -> std::optional<std::string> {
                    // Trimming here only serves the check and leaves the value as sent, which is
                    // why start_rollback trims again. Blank text passes because the handler treats
                    // it as no version.
                    std::string t = str::trim(v.get<std::string>());
                    if (t.empty() || deploy_kit::is_version_text(t)) return std::nullopt;
                    return "version must be 1-64 letters, digits, '.', '-', '+' or '_'";
                  })
                  .describe("The version the history names for this snapshot (written to VERSION)")})
      .body(deploy_request_schema())
      .describe("Put a code snapshot back on the server (a job; follow it at /progress/{job_id})")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

}  // namespace zom::deploy
