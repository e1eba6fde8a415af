// Remote-install jobs of the server edition: the job table `install_progress`, the install, upgrade,
// re-verify and repair runners, cancel, the last finished snapshot and the install history. Reached
// through `Services::remote_install` by the routes (/api/remote-install) and the agent-tool gate.
//
//   json started = s.remote_install.start(body, attribution, org);   // {status: "started", job_id}
//   auto record = s.remote_install.progress(started["job_id"]);
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "services/jobs/registry.h"
#include "services/server_edition/install_history.h"

namespace zom {
class Services;
}

namespace zom::server_edition {

using json = nlohmann::ordered_json;

inline constexpr const char* kInstallProgress = "install_progress";

// A manual rollback's file name: plain (not empty or ".", no "/", "\" or "..") and tessaryn-code-*.tar.gz,
// else http::HttpError 400.
std::string validate_rollback_filename(const json& value);

// The progress a line of the install script sets: its first "[n/m]" gives min(95, floor(n / m * 90) + 5);
// none without one or for m = 0.
std::optional<int> parse_step_progress(const std::string& line);

class InstallDoor {
 public:
  explicit InstallDoor(Services& s);
  InstallDoor(const InstallDoor&) = delete;
  InstallDoor& operator=(const InstallDoor&) = delete;

  // Each takes a request body already checked against its schema (requests.h) and the attribution
  // (initiated_by_role_id, _role_label, _source; empty ones are left out), starts the job and answers
  // {status: "started", job_id}. Throws http::HttpError 400 for a bad install directory or an unknown
  // saved connection, 409 while another install, upgrade or repair runs for the same install directory
  // on the same host. `tenant`: the caller's (the job's owner; its saved connections fill empty secrets;
  // a caller without an organisation starts nothing: 401).
  json start(const json& request, const json& attribution, const tenant::Tenant& tenant);
  json upgrade(const json& request, const json& attribution, const tenant::Tenant& tenant);
  json repair(const json& request, const json& attribution, const tenant::Tenant& tenant);
  json reverify(const json& request, const json& attribution, const tenant::Tenant& tenant);
  // Safe update from this machine (session "update"): precheck, the server's version, a code
  // snapshot on the target, the install script in upgrade mode, verification and the exact version;
  // the snapshot is restored when the script fails, is cancelled or the result is wrong.
  json update(const json& request, const json& attribution, const tenant::Tenant& tenant);
  // Restores one kept snapshot of .tessaryn-rollback (`filename`) and verifies; never in the history
  // nor the last snapshot. 400 for a file name that is not a plain tessaryn-code-*.tar.gz name.
  json rollback(const json& request, const tenant::Tenant& tenant);

  // The readers and the cancel see the jobs the tenant sees (base/tenant.h); another organisation's job
  // answers exactly as an unknown one.
  // {success, cancelled[, message]} or {success: false, error_code: "job_not_found", message: "Unknown job"}.
  json cancel(const std::string& job_id, const tenant::Tenant& tenant);
  // The record, masked; none for an unknown id.
  std::optional<json> progress(const std::string& job_id, const tenant::Tenant& tenant) const;
  // The newest active record with its id.
  std::optional<jobs::Entry> active(const tenant::Tenant& tenant) const;
  // The snapshot of the tenant's last job that ended (the whole instance: of any job), none since start-up.
  std::optional<json> last_finished(const tenant::Tenant& tenant) const;
  const InstallHistory& history() const { return history_; }
  jobs::Table& table() const { return table_; }

  struct Kind;  // what starts a job of one session kind

 private:
  json enqueue(const Kind& kind, const json& request, const json& attribution, const tenant::Tenant& tenant);
  // The job's host and folder taken for a changing job (409 while another one runs there); its key, or
  // "" for a job that changes nothing.
  std::string hold_target(const Kind& kind, const std::string& host, const std::string& dir);
  // The job's body: its runner, then its result kept (see keep_result) and its end written.
  void run_job(jobs::Job& job, const json& request, const std::string& runner, const std::optional<std::string>& owner);
  // The finished snapshot as the last one (of any job and of the owner's), and in the history for an
  // install or an update.
  void keep_result(jobs::Job& job, const json& end, const std::optional<std::string>& owner);
  void finish(const std::string& job_id, const std::string& lock_key, bool keeps_snapshot,
              const std::optional<std::string>& owner);

  Services& s_;
  jobs::Table& table_;
  InstallHistory history_;
  mutable std::mutex mu_;
  std::set<std::string> busy_;                                        // host::install_dir of the changing jobs that run
  std::shared_ptr<const json> last_;                                  // of any job
  std::map<std::string, std::shared_ptr<const json>> last_by_owner_;  // owner ("" none) -> its last
};

}  // namespace zom::server_edition
