// Project rollback: the code snapshots a framework deploy leaves on its server, and putting one back.
//
//   json list = parse_snapshot_listing(output_of(list_snapshots_command(root)));   // newest first
//   RollbackResult r = perform_project_rollback(creds, options, "tessaryn-code-20250102T030405Z.tar.gz", &job);
//
// The engine checks the snapshot before it stops anything: a name that is not a snapshot's, a missing
// file, an archive that does not read, or one with a member outside {web} and {zom_dir} ends the job
// with the target untouched. Then it stops the service, empties both folders, unpacks the snapshot and
// starts the service again; none of those three is repeated. A failed extraction, or a service that is
// not active after the start, ends the job in "error"; a start is followed by the deploy's health
// check, and {root}/VERSION names the version put back.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/framework_engine.h"
#include "services/deploy/job_flow.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// The rollback job's progress scale: "total" of its record (the steps give their progress themselves).
inline constexpr int kRollbackSteps = 25;

// The snapshot list of a listing's output ("<size> <mtime> <name>" lines): {filename, size, date},
// dated from the name when it reads tessaryn-code-[v{version}-]YYYYmmddTHHMMSSZ.tar.gz
// ("YYYY-mm-ddTHH:MM:SSZ"), else from the modification time in UTC, and with "version" when the name
// says which version the snapshot holds; lines without three parts are skipped; newest first.
// `date_from_name` false (the connection's archive listing): every archive is dated by its file time
// and has no "version".
nlohmann::ordered_json parse_snapshot_listing(const std::string& output, bool date_from_name = true);

struct RollbackResult {
  std::string status;  // "ok" or "error"
  std::vector<std::string> log;
  std::optional<std::string> error;
  bool health_check_failed = false;    // with "ok": the service started, its /health never answered
  std::optional<std::string> version;  // with "ok": the version written to {root}/VERSION

  // {status, log} or {status, log, error}
  nlohmann::ordered_json to_json() const;
};

struct RollbackParams {
  // The start wait, the health poll and the session, as a deploy has them.
  EngineParams engine;
  // The version the caller's history names for the snapshot: written to {root}/VERSION when the
  // snapshot's web root names none.
  std::optional<std::string> version;
};

// Puts the snapshot back (remote_app_root, web_root, service_name and zom_port of the options). With
// a job, each step writes log, current, status "running" (and progress when the step gives one), and
// the end "completed", 100, "Rollback complete" (with health_check_failed and version when they
// apply); an error is returned, never written. A snapshot that does not unpack, or an installed unit
// that is not active after its start and the start wait, is an error; the deploy's /health poll
// follows a start. `secrets` are masked in every line and error. Throws when the SSH session cannot be
// opened.
RollbackResult perform_project_rollback(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                                        const std::string& snapshot_name, jobs::Job* job = nullptr,
                                        const std::vector<std::string>& secrets = {},
                                        const RollbackParams& params = {});

// Starts the rollback of `request`'s target to `snapshot` as a deploy_progress job under the target lock:
// {"status":"ok","job_id"}, or 409 {"status":"error","error":<busy text>}. The outcome event names
// `project_id`. The request must have passed parse_deploy_request and the server path checks.
StartOutcome start_project_rollback(Services& s, const DeployRequest& request, const std::string& snapshot,
                                    const std::string& project_id, const nlohmann::ordered_json& attribution,
                                    const std::optional<std::string>& triggered_by, const tenant::Tenant& tenant,
                                    const std::optional<std::string>& version = std::nullopt);

}  // namespace zom::deploy
