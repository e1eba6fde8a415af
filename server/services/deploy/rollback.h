// Project rollback: the code snapshots a framework deploy leaves on its server, and putting one back.
//
//   json list = parse_snapshot_listing(output_of(list_snapshots_command(root)));   // newest first
//   RollbackResult r = perform_project_rollback(creds, options, "tessaryn-code-20250102T030405Z.tar.gz", &job);
//
// The engine checks the snapshot before it stops anything: a name that is not a snapshot's, a missing
// file, an archive that does not read, or one with a member outside {web} and {zom_dir} ends the job
// with the target untouched. Then it stops the service, empties both folders, unpacks the snapshot and
// starts the service again; none of those three is repeated, and a failed extraction is reported.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "services/deploy/deploy_request.h"
#include "services/deploy/job_flow.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// The snapshot list of a listing's output ("<size> <mtime> <name>" lines): {filename, size, date},
// dated from the name when it reads tessaryn-code-YYYYmmddTHHMMSSZ.tar.gz ("YYYY-mm-ddTHH:MM:SSZ"),
// else from the modification time in UTC; lines without three parts are skipped; newest first.
// `date_from_name`: a name "tessaryn-code-YYYYMMDDTHHMMSSZ.tar.gz" gives the date (else the file time);
// the connection's archive listing dates every archive by its file time.
nlohmann::ordered_json parse_snapshot_listing(const std::string& output, bool date_from_name = true);

struct RollbackResult {
  std::string status;  // "ok" or "error"
  std::vector<std::string> log;
  std::optional<std::string> error;

  // {status, log} or {status, log, error}
  nlohmann::ordered_json to_json() const;
};

// Puts the snapshot back (remote_app_root, web_root and service_name of the options). With a job, each
// step writes log, current, status "running" (and progress when the step gives one), and the end
// "completed", 100, "Rollback complete"; an error is returned, never written. `secrets` are masked in
// every line and error. Throws when the SSH session cannot be opened.
RollbackResult perform_project_rollback(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                                        const std::string& snapshot_name, jobs::Job* job = nullptr,
                                        const std::vector<std::string>& secrets = {},
                                        const remote::SessionOptions& session = {});

// Starts the rollback of `request`'s target to `snapshot` as a deploy_progress job under the target lock:
// {"status":"ok","job_id"}, or 409 {"status":"error","error":<busy text>}. The outcome event names
// `project_id`. The request must have passed parse_deploy_request and the server path checks.
StartOutcome start_project_rollback(Services& s, const DeployRequest& request, const std::string& snapshot,
                                    const std::string& project_id, const nlohmann::ordered_json& attribution,
                                    const std::optional<std::string>& triggered_by,
                                    const std::optional<std::string>& org);

}  // namespace zom::deploy
