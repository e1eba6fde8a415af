/*
 * Lists the code snapshots of a server and puts one of them back over SSH, as a job under the
 * target's lock. start_project_rollback takes the lock and hands the job table two functions: one
 * builds credentials and options and calls perform_project_rollback, the other publishes the
 * outcome and frees the lock. The rollback runs as a chain of helpers that share one RollbackSteps
 * for log, job record and masking; a helper that returns a text ends the chain with that error.
 * The refusals and the archive check come before the service is stopped, and that order must stay.
 */
#include "services/deploy/rollback.h"
#include "base/local_time.h"
#include "services/deploy/deploy_scope.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/deploy/code_install.h"
#include "services/deploy/credentials.h"
#include "services/deploy/deploy_outcome.h"
#include "services/deploy/engine_run.h"
#include "services/deploy/health_poll.h"
#include "services/deploy/job_record.h"
#include "services/deploy/project_settings.h"
#include "services/deploy/target_lock.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/rollback_commands.h"
#include "services/deploy_kit/step_log.h"
#include "services/deploy_kit/validators.h"
#include "services/jobs/deploy_progress.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

// Takes whole seconds since the Unix epoch: 1 gives "1970-01-01T00:00:01Z", the same shape as a
// date built from a snapshot's name, so the two kinds can be compared as text.
std::string utc_iso(long long seconds) {
  return local_time::utc_iso_seconds(local_time::sys_us(std::chrono::seconds(seconds)));
}

// The rollback's own step function: the step log keeps the redacted, time-stamped lines; the record
// gets the rollback's fields ("running", progress only when given).
class RollbackSteps {
 public:
  // The job is not owned and may be null; steps then go to the log and stdout only.
  RollbackSteps(jobs::Job* job, std::vector<std::string> secrets)
      : job_(job), log_(nullptr, {.scale = kRollbackSteps, .secrets = std::move(secrets)}) {}

  void step(const std::string& message, std::optional<int> progress = std::nullopt) {
    log_.step(message);
    // Read back from the log instead of using `message`, so that stdout and the record get the
    // redacted line.
    const std::string& line = log_.lines().back();
    std::printf("[Project Rollback] %s\n", line.c_str());
    std::fflush(stdout);
    if (job_ == nullptr) return;
    // The whole log is sent with each step. `current` is the line after its first "] ", which ends
    // the time stamp; a later "] " inside the message stays.
    json fields = {{"log", log_.lines_json()}, {"current", line.substr(line.find("] ") + 2)}, {"status", "running"}};
    if (progress) fields["progress"] = *progress;
    job_->merge(fields);
  }

  std::string redact(const std::string& text) const { return log_.redact(text); }

  // The log itself, for helpers that write steps of their own; publish() hands their lines on.
  deploy_kit::StepLog& log() { return log_; }
  // Needed after a helper has written to log() directly, because those lines bypass step() and
  // would not reach the record until the next step. It leaves `current` as it was.
  void publish() {
    if (job_ != nullptr && !log_.lines().empty()) job_->merge({{"log", log_.lines_json()}, {"status", "running"}});
  }

  // Adds no step of its own. The error is masked here because the helpers return it as they built
  // it, unlike the log lines.
  RollbackResult fail(const std::string& error) const { return {"error", log_.lines(), redact(error)}; }
  RollbackResult ok() const { return {"ok", log_.lines(), std::nullopt}; }

 private:
  jobs::Job* job_;
  deploy_kit::StepLog log_;
};

}  // namespace

json parse_snapshot_listing(const std::string& output, bool date_from_name) {
  // The whole name must match, so a name with a suffix such as "...T120000Z-1.tar.gz" is not dated
  // from its name. The version part is optional and not captured; groups 1 to 6 are year to
  // second.
  static const std::regex kDated(
      R"(tessaryn-code-(?:v[A-Za-z0-9.+_-]{1,64}-)?(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z\.tar\.gz)");
  json list = json::array();
  for (const auto& line : str::split(output, '\n')) {
    // Only the first two spaces separate fields, so the name may hold spaces itself: "400
    // 1720000000.25 tessaryn-code-old copy.tar.gz" keeps "tessaryn-code-old copy.tar.gz" as its
    // name.
    auto first = line.find(' ');
    if (first == std::string::npos) continue;
    auto second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    std::string name = line.substr(second + 1);
    // Output with CRLF line ends leaves a "\r" here, which would end up in the filename and stop
    // the date pattern from matching.
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty()) continue;
    long long size = 0;
    double mtime = 0;
    try {
      size_t used = 0;
      size = std::stoll(line.substr(0, first), &used);
      // std::stoll stops at the first character that is no digit without failing, so "12x" would
      // read as 12; the number has to reach up to the space.
      if (used != first) continue;
      mtime = std::stod(line.substr(first + 1, second - first - 1));
    } catch (const std::exception&) {
      // Text that is no number, or one out of range, costs only its own line and not the whole
      // listing.
      continue;
    }
    std::smatch m;
    std::string date;
    if (date_from_name && std::regex_match(name, m, kDated)) {
      date = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" + m[5].str() + ":" + m[6].str() +
             "Z";
    } else {
      // The cast cuts the fraction: 1720000000.25 becomes 1720000000, which is
      // "2024-07-03T09:46:40Z".
      date = utc_iso(static_cast<long long>(mtime));
    }
    json entry{{"filename", name}, {"size", size}, {"date", date}};
    // Asked apart from the date: a name ending in "-1.tar.gz" is dated by its file and can still
    // name its version.
    if (date_from_name) {
      if (auto held = deploy_kit::snapshot_held_version(name)) entry["version"] = *held;
    }
    list.push_back(std::move(entry));
  }
  // The dates are UTC in one fixed-width form, so comparing them as text compares them in time.
  // Entries with equal dates keep the order of the listing.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return a["date"].get<std::string>() > b["date"].get<std::string>();
  });
  return list;
}

// Leaves out health_check_failed and version; completed() puts those two in the job record.
json RollbackResult::to_json() const {
  json out = {{"status", status}, {"log", log}};
  if (error) out["error"] = *error;
  return out;
}

namespace {

using Failed = std::optional<std::string>;  // the error a step ended the rollback with, none when it went on

// The folders it empties and the unit it stops are checked here, whoever called; the name is a snapshot's.
Failed refuse_request(RollbackSteps& steps, const deploy_kit::DeployOptions& options, const deploy_kit::RemoteLayout& l,
                      const std::string& snapshot_name) {
  // All three checks are evaluated when the list is built, and the first refusal in this order is
  // the one reported. No SSH session is open yet, so a refusal here does not touch the server.
  for (auto refusal : {deploy_kit::check_remote_path_safety(options.remote_app_root, "remote_app_root"),
                       deploy_kit::check_remote_path_safety(options.web_root, "web_root"),
                       deploy_kit::check_service_name(l.service)}) {
    if (refusal) {
      steps.step(*refusal);
      return refusal;
    }
  }
  // The name is later appended to the snapshot folder's path, so it has to pass before that path
  // is built. A name that fails gets the same answer as a file that is missing.
  if (deploy_kit::is_snapshot_name(snapshot_name)) return std::nullopt;
  std::string not_found = "Snapshot " + snapshot_name + " not found on server.";
  steps.step(not_found);
  return not_found;
}

// The snapshot is there and holds only the web root and the framework folder, readable throughout.
Failed check_snapshot(remote::Session& ssh, RollbackSteps& steps, const deploy_kit::RemoteLayout& l,
                      const std::string& snapshot_name, const std::string& snapshot) {
  const remote::ExecOptions sudo{.sudo = true};
  // Asked before the archive check, so that a missing file is reported as not found and not as
  // damaged.
  if (ssh.run(deploy_kit::snapshot_exists_command(snapshot), sudo).exit_code != 0) {
    std::string not_found = "Snapshot " + snapshot_name + " not found on server.";
    steps.step(not_found);
    return not_found;
  }
  steps.step("Checking snapshot " + snapshot_name + "...");
  remote::CommandResult check = ssh.run(deploy_kit::check_snapshot_command(snapshot, l), sudo);
  if (check.exit_code == 0) return std::nullopt;
  std::string why = deploy_kit::command_error_text(check, "exit " + std::to_string(check.exit_code));
  // A refused member or a link on the way is "outside"; everything else means the archive itself
  // did not read.
  auto has = [&](const char* text) { return why.find(text) != std::string::npos; };
  // "Outside" needs "Archive check failed" in the text and none of the three read problems. A bare
  // "exit 2" lacks that phrase and so counts as unreadable.
  bool unreadable =
      has("cannot be read") || has("lists unevenly") || has("is not a regular file") || !has("Archive check failed");
  std::string error = unreadable
                          ? "Snapshot " + snapshot_name + " is damaged or unreadable."
                          : "Snapshot " + snapshot_name + " holds files outside the web root and the framework folder.";
  // The log line carries the command's own text; the error returned to the caller is the short
  // sentence alone.
  steps.step(error + " (" + why + ")");
  return error;
}

// What the revert replaces becomes a snapshot of its own first (a revert forward stays possible); then
// the service stops and the snapshot's files take the place of the current ones.
Failed restore_snapshot(remote::Session& ssh, RollbackSteps& steps, const deploy_kit::RemoteLayout& l,
                        const std::string& snapshot) {
  const remote::ExecOptions sudo{.sudo = true};
  // Must come before the stop and the extraction, which replaces the files saved here. When it
  // fails, the rollback ends with the service not yet stopped. The helper writes to the log
  // directly, hence publish() on both paths.
  if (auto err = take_code_snapshot(ssh, steps.log(), l)) {
    steps.publish();
    return "Could not snapshot the current state before the rollback: " + *err;
  }
  steps.publish();
  steps.step("Stopping service " + l.service + "...");
  ssh.run(deploy_kit::service_command("stop", l.service), sudo);
  steps.step("Extracting snapshot (this will overwrite " + l.web + " and " + l.zom_dir + ")...");
  remote::CommandResult extract = ssh.run(deploy_kit::restore_snapshot_command(snapshot, l), sudo);
  // A failed extraction ends the rollback before start_service, so no start follows it. The
  // snapshot taken above still holds the earlier state.
  if (extract.exit_code == 0) return std::nullopt;
  std::string error = "Extraction failed (exit " + std::to_string(extract.exit_code) +
                      "): " + deploy_kit::command_error_text(extract, "no output");
  steps.step(error);
  return error;
}

// The service started again (when installed) and the deploy's own health check on the request's port;
// a failed health check is said, not an error.
Failed start_service(remote::Session& ssh, RollbackSteps& steps, const deploy_kit::DeployOptions& options,
                     const deploy_kit::RemoteLayout& l, const EngineParams& params, bool& health_failed) {
  const remote::ExecOptions sudo{.sudo = true};
  // A missing unit is no failure: the rollback goes on to VERSION and completes, with
  // health_failed still false.
  if (ssh.run(deploy_kit::unit_installed_command(l.service), sudo).exit_code != 0) {
    steps.step("Service " + l.service + " is not installed on this server; nothing to start.");
    return std::nullopt;
  }
  steps.step("Starting service " + l.service + "...");
  ssh.run(deploy_kit::service_command("start", l.service), sudo);
  // The delay is counted in milliseconds and the division drops the rest, so 2500 is shown as
  // "2s".
  steps.step("Waiting for service to start (" + std::to_string(params.health_initial_delay.count() / 1000) + "s)...");
  std::this_thread::sleep_for(params.health_initial_delay);
  // Whether the start worked is judged here, after the wait, and not by the start command's own
  // result.
  if (ssh.run(deploy_kit::service_active_command(l.service), sudo).exit_code != 0) {
    // Gathered before giving up, so that the job's log shows why the service is down; the last 30
    // lines go through step() and are masked like the others.
    remote::CommandResult status = ssh.run(service_status_command(l.service), sudo);
    remote::CommandResult journal = ssh.run(service_journal_command(l.service), sudo);
    for (const auto& line : last_lines(status.out + "\n" + status.err + "\n" + journal.out + "\n" + journal.err, 30))
      steps.step("service> " + line);
    std::string error = "Service " + l.service + " is not active after the rollback.";
    steps.step(error);
    return error;
  }
  steps.step("Service " + l.service + " is active after the rollback.");
  // The start wait has already passed above; without the zero in this copy the poll would be given
  // the same delay again.
  EngineParams poll = params;
  poll.health_initial_delay = std::chrono::milliseconds(0);
  deploy_kit::LocalConfig local;
  EngineRun run{ssh, steps.log(), options, l, poll, "", local};
  std::optional<std::string> answer = poll_remote_health(run, local_health_command(l.port));
  steps.publish();
  if (answer) steps.step("Health check PASSED: " + str::trim(*answer).substr(0, 120));
  else health_failed = true;
  return std::nullopt;
}

// A failed write is logged as a warning and does not turn the rollback into an error.
void write_version(remote::Session& ssh, RollbackSteps& steps, const deploy_kit::RemoteLayout& l,
                   const std::string& version) {
  remote::CommandResult wrote = ssh.run(deploy_kit::write_version_command(l.root, version), {.sudo = true});
  if (wrote.exit_code == 0) steps.step("VERSION set to " + version + ".");
  else
    steps.step("Warning: could not write " + l.root +
               "/VERSION: " + deploy_kit::command_error_text(wrote, "no output"));
}

RollbackResult completed(RollbackSteps& steps, jobs::Job* job, bool health_failed,
                         const std::optional<std::string>& version) {
  // Has to come before the merge below: step() writes status "running", and a step after the merge
  // would put a completed record back to running.
  steps.step(health_failed ? "Project rollback complete, but the health check failed." : "Project rollback complete.",
             100);
  if (job != nullptr) {
    json fields = {{"status", "completed"},
                   {"progress", 100},
                   {"completed", "Rollback complete"},
                   {"current", "Rollback complete"}};
    if (health_failed) fields["health_check_failed"] = true;
    if (version) fields["version"] = *version;
    job->merge(fields);
  }
  // Taken after the last step, so the returned log includes the closing line.
  RollbackResult result = steps.ok();
  result.health_check_failed = health_failed;
  result.version = version;
  return result;
}

}  // namespace

RollbackResult perform_project_rollback(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                                        const std::string& snapshot_name, jobs::Job* job,
                                        const std::vector<std::string>& secrets, const RollbackParams& rp) {
  RollbackSteps steps(job, secrets);
  deploy_kit::RemoteLayout l = deploy_kit::make_layout(options);
  steps.step("Starting project rollback to snapshot: " + snapshot_name);
  if (Failed f = refuse_request(steps, options, l, snapshot_name)) return steps.fail(*f);
  std::string snapshot = deploy_kit::snapshot_folder(l.root) + "/" + snapshot_name;

  // Opened only once the request has passed the local checks. An exception from here goes to the
  // caller; the job's function below turns it into an error record.
  remote::Session ssh = rp.engine.ssh.open(creds, rp.engine.session);
  if (Failed f = check_snapshot(ssh, steps, l, snapshot_name, snapshot)) return steps.fail(*f);
  if (Failed f = restore_snapshot(ssh, steps, l, snapshot)) return steps.fail(*f);

  // The version that now runs: the one the snapshot's web root names, else the caller's record's.
  std::optional<std::string> version;
  // Runs after the restore, when the web root holds the snapshot's files; earlier it would read
  // the version being replaced.
  std::string named = str::trim(ssh.run(deploy_kit::snapshot_version_command(l), {.sudo = true}).out);
  if (deploy_kit::is_version_text(named)) version = named;
  else if (rp.version && deploy_kit::is_version_text(*rp.version)) version = *rp.version;

  bool health_failed = false;
  // An error here returns before write_version, so VERSION is not changed for a service that did
  // not become active.
  if (Failed f = start_service(ssh, steps, options, l, rp.engine, health_failed)) return steps.fail(*f);
  if (version) write_version(ssh, steps, l, *version);
  return completed(steps, job, health_failed, version);
}

namespace {

auto& logger() { return log::named<"zom.deploy.rollback">(); }

std::string busy_text(const DeployRequest& request) {
  return "A deployment or rollback is already in progress for " + request.remote_app_root + " on " + request.host +
         ". Wait for it to finish before starting another.";
}

}  // namespace

StartOutcome start_project_rollback(Services& s, const DeployRequest& request, const std::string& snapshot,
                                    const std::string& project_id, const json& attribution,
                                    const std::optional<std::string>& triggered_by, const tenant::Tenant& tenant,
                                    const std::optional<std::string>& version) {
  // Comes before the lock is taken, so a refusal leaves no record and no key to clean up.
  refuse_unseen_connection(s.connections, request.connection_id, tenant);
  jobs::Table& table = s.jobs.table(jobs::kDeployProgress);
  std::string key = deploy_target_key(request.host, request.remote_app_root);
  std::string job_id = db::new_uuid();
  DeployJobRecord record;
  record.current = "Initializing rollback...";
  record.total = kRollbackSteps;
  record.started_at = jobs::utc_now_iso();
  record.attribution = attribution;
  // Adds the job's record and takes the key in one call; when the target is busy, neither happens.
  if (!s.deploy_targets.acquire(table, key, job_id, record.to_json(), tenant))
    return {std::nullopt, http::status_error_body(busy_text(request)), 409};

  // Captures copies because the job can run after this call has returned and its reference
  // parameters are gone.
  auto run = [request, snapshot, tenant, version, connections = s.connections, ssh = s.remote,
              home = s.paths.home](jobs::Job& job) {
    try {
      CredentialFields fields{request, tenant};
      remote::SSHCredentials creds;
      try {
        // Caught apart from the outer handler, so that a credentials error reaches the record in
        // its own words, without "Rollback crashed".
        creds = ssh_credentials_from_request(connections, fields);
      } catch (const http::HttpError& e) {
        job.merge({{"status", "error"}, {"error", std::string(e.what())}});
        return;
      }
      // A rollback puts files back: it takes nothing from the project's settings.
      deploy_kit::DeployOptions options = options_for(request, ProjectSettings{}, home);
      RollbackParams params;
      params.version = version;
      params.engine.ssh = ssh;
      RollbackResult result = perform_project_rollback(creds, options, snapshot, &job,
                                                       secrets_from_ssh(connections, creds, fields), params);
      // perform_project_rollback only returns its error, so the record gets its final "error"
      // status here; success was already written by completed().
      if (result.status == "error") job.merge({{"status", "error"}, {"error", result.error.value_or("")}});
    } catch (const std::exception& e) {
      // Masked before it goes to both the server log and the record. Ending the record as "error"
      // also matters for the lock, since an active job would keep the target busy.
      std::string text = redact::mask_sensitive_str(e.what());
      logger()->error("Rollback crashed: {}", text);
      job.merge({{"status", "error"}, {"error", "Rollback crashed: " + text}});
    }
  };
  // `s` and `table` are held by reference and must outlive the job. The record already has its
  // final status here, so another start may have taken the key over; passing job_id keeps
  // release() from freeing that newer holder.
  auto end = [&s, &table, key, job_id, project_id, request, triggered_by, org = org_of(tenant)] {
    publish_deploy_outcome(s.events, table, job_id, project_id, request.namespace_, request.domain, triggered_by, org);
    s.deploy_targets.release(key, job_id);
  };
  s.jobs.run(table, job_id, run, end);
  return {job_id, json{{"status", "ok"}, {"job_id", job_id}}, 200};
}

}  // namespace zom::deploy
