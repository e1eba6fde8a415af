/*
 * Runs jobs against a remote server over SSH: install, upgrade, repair, re-verify, update and
 * rollback. InstallDoor's entry points meet in enqueue, which checks the request, claims host and
 * directory for the kinds that change the server, creates the record and hands run_job to the job
 * runner. run_job builds a JobRun, which carries log, secrets, credentials and progress through
 * the steps of that kind. A final status is held back in the JobRun until the result is kept, and
 * then written to the record. Requests and jobs share busy_, last_ and last_by_owner_ under mu_.
 */
#include "services/server_edition/install_jobs.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/environment.h"

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "lockwyn/lockwyn.h"
#include "services/deploy_kit/steps.h"
#include "services/outbound/secret_rule.h"
#include "services/remote/commands/server_edition.h"
#include "services/remote/connections.h"
#include "services/remote/messages.h"
#include "services/remote/secret_hygiene.h"
#include "services/server_edition/cloud_firewall.h"
#include "services/server_edition/requests.h"
#include "services/server_edition/settings.h"
#include "services/server_edition/shell_steps.h"
#include "services/server_edition/source_tree.h"
#include "services/server_edition/verification.h"
#include "services/services.h"

namespace zom::server_edition {

namespace ja = json_access;
namespace cmd = remote::commands;

namespace {

auto& logger() { return log::named<"zom.server_edition.install_jobs">(); }

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Each kind starts in one of these statuses: an install as "installing", the others as "running".
// The runners later move on to "verifying". A new status for a job still at work has to join the
// list to count as active.
jobs::TableSpec install_progress_spec() {
  return {.name = kInstallProgress,
          .active_statuses = {"installing", "running", "verifying"},
          .mask = [](const json& record) { return redact::mask_sensitive_dict(record); }};
}

}  // namespace

// Progress of a step marker "[n/m]": min(95, floor(n / m * 90) + 5); none without one or for m = 0.
std::optional<int> parse_step_progress(const std::string& line) {
  static const std::regex marker(R"(\[(\d+)/(\d+)\])");
  std::smatch m;
  if (!std::regex_search(line, m, marker)) return std::nullopt;
  double n = std::stod(m[1].str()), total = std::stod(m[2].str());
  if (total <= 0) return std::nullopt;
  // For "[3/8]", 3 / 8 * 90 is 33.75, floored to 33, plus 5 gives 38. "[8/8]" gives 95, and a
  // marker past its total, such as "[12/8]", is capped there too. The 100 is left to the merge
  // that reports success.
  int p = static_cast<int>(std::floor(n / total * 90)) + 5;
  return p > 95 ? 95 : p;
}

// `runner` picks the code that runs, while `session_kind`, `status` and `current` seed the record.
// The two names differ for a rollback, whose session kind is "update", so code that has to tell
// them apart compares `runner`.
struct InstallDoor::Kind {
  const char* runner;  // install, upgrade, repair, reverify, update, rollback
  const char* session_kind;
  const char* status;
  const char* current;
  bool changing;  // holds the install directory's lock
};

namespace {

// What one job works with: its record, its target, its known secrets.
class JobRun {
 public:
  JobRun(Services& s, jobs::Table& table, std::string id, json request, bool markers)
      : s_(s), table_(table), id_(std::move(id)), r_(std::move(request)), markers_(markers) {
    // Host and login are trimmed once here and used in that form for the connection, the record
    // and the messages. The list of secrets is complete before the constructor ends, because each
    // later append redacts with it.
    host_ = str::trim(ja::written_text(r_, "host"));
    user_ = str::trim(ja::written_text(r_, "username"));
    is_root_ = str::lower(user_) == "root";
    dir_ = ja::written_text(r_, "install_dir");
    for (const char* k : {"password", "private_key", "sudo_password", "db_password"}) {
      if (auto v = ja::nonempty_text(r_, k)) {
        secrets_.push_back(*v);
        // A password inside a database address appears percent-encoded, a form the plain text
        // would not match, so both forms are listed.
        if (std::string(k) == "db_password") secrets_.push_back(percent_encode_all(*v));
      }
    }
    if (auto pw = ja::nonempty_text(r_, "bootstrap_admin_password")) {
      secrets_.push_back(*pw);
      // The base64 form shares no readable text with the password, so it needs its own entry.
      secrets_.push_back(auth::base64_encode(*pw));
    }
    if (str::lower(str::trim(ja::written_text(r_, "db_type"))) == "postgresql") {
      secrets_.push_back(database_choice(r_).uri);
    }
    // Longest first, so that a secret which contains another comes before it. With "abc" and
    // "abcdef", masking the short one first would leave "def" behind.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  // The job's lines, redacted with its known secrets; install and upgrade lines with a step marker
  // also move the progress.
  void append(const std::string& line) {
    // The line is redacted once, at the top, and the log, `current` and the marker parser all work
    // on the clean text. Code that adds a use of the line has to take `clean` and not `line`.
    std::string clean = redact(line);
    table_.append_line(id_, clean);
    if (lines_set_current_) table_.merge(id_, {{"current", cut(str::trim(clean), 200)}});
    if (!markers_) return;
    if (auto p = parse_step_progress(clean))
      table_.merge(id_, {{"progress", *p}, {"current", cut(str::trim(clean), 200)}});
  }
  std::string redact(const std::string& text) const { return remote::redact_deploy_log_line(text, secrets_); }
  std::string redact_block(const std::string& text) const { return remote::redact_deploy_output(text, secrets_); }
  // A final status (completed, error, cancelled) and its finished_at are held back until the run is
  // over (take_end): the job that started the run writes them once the finished result is kept, so
  // that a client that sees the job ended finds it in the history and as the last result.
  void merge(const json& fields) {
    // Fields without a status go straight to the table. A merge that names one is split or passed
    // on by what the status says.
    auto status = fields.find("status");
    if (status == fields.end()) {
      table_.merge(id_, fields);
      return;
    }
    std::string text = status->is_string() ? status->get<std::string>() : "";
    if (text != "completed" && text != "error" && text != "cancelled") {
      // A status that is not final means the run goes on, so an end held from an earlier merge is
      // dropped.
      end_ = json();
      table_.merge(id_, fields);
      return;
    }
    json now = fields;
    // With {"status": "completed", "finished_at": T, "progress": 100}, the first two go into
    // `end_` and the progress is written at once. The held end is replaced as a whole, so the last
    // final status of a run wins.
    end_ = json{{"status", text}};
    now.erase("status");
    if (auto at = now.find("finished_at"); at != now.end()) {
      end_["finished_at"] = *at;
      now.erase(at);
    }
    if (!now.empty()) table_.merge(id_, now);
  }
  // The held-back end of the run (null when it set none).
  json take_end() { return std::exchange(end_, json()); }
  bool cancelled() const { return table_.cancel_requested(id_); }
  // Read from the table and not from a member, because step markers and merges both move it there.
  // A missing record or field reads as 0.
  int progress() const {
    return static_cast<int>(ja::integer(table_.get(id_).value_or(json::object()), "progress").value_or(0));
  }

  // A job whose cancel was asked ends "cancelled", whatever its last step made of the ended command
  // (a step cut off by the cancel reads as failed).
  void end_if_cancelled() {
    if (!cancelled()) return;
    // The run's own end, held back or already written.
    std::string status = end_.is_object() ? ja::written_text(end_, "status") : "";
    if (status.empty()) status = ja::written_text(table_.get(id_).value_or(json::object()), "status");
    // A job that got through its work before the cancel took effect stays "completed". An "error"
    // goes on and becomes "cancelled", because the cancel itself may have broken the last step.
    if (status == "completed" || status == "cancelled") return;
    merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Cancelled by user."}});
    append("[cancelled] Stopped by user (SSH session closed).");
  }

  void fail(const std::string& error, json more = json::object()) {
    // The three fields are set after `more` is taken, so they win over the same keys in it. fail
    // neither logs nor leaves the runner: callers add their own log line where they want one and
    // have to return themselves.
    more["status"] = "error";
    more["finished_at"] = jobs::utc_now_iso();
    more["error"] = redact(error);
    merge(more);
  }

  remote::SSHCredentials credentials() const {
    remote::SSHCredentials c;
    c.host = host_;
    c.port = static_cast<int>(ja::integer(r_, "port").value_or(22));
    c.username = user_;
    c.password = ja::nonempty_text(r_, "password");
    if (auto k = ja::nonempty_text(r_, "private_key")) {
      // A key of nothing but blanks counts as none, which leaves the password as the login. When
      // both are given, both are passed on.
      std::string t = str::trim(*k);
      if (!t.empty()) c.private_key = t;
    }
    return c;
  }

  // Opens the job's one session and tests it; none after a failure (the record says why). A session
  // that cannot be opened (refused, unreachable, login or host key refused) is the test's failure.
  std::unique_ptr<remote::Session> connect(bool reverify_words) {
    auto test_failed = [&](const std::string& text) {
      // Masking comes before the cut at 2000 bytes; the other way round, a secret split by the cut
      // might no longer be recognised. `reverify_words` changes the wording of the log lines only.
      std::string err = cut(redact::mask_sensitive_str(text), 2000);
      fail(err);
      append((reverify_words ? "SSH failed: " : "SSH test failed: ") + err);
    };
    try {
      // A cancel ends the running command and closes the session (every later step fails at once).
      remote::SessionOptions session;
      // The callback keeps a pointer to this JobRun, so the session must not outlive it. run_job
      // holds the JobRun for the whole run, and the runners hold the session inside that.
      session.should_cancel = [this] { return cancelled(); };
      std::unique_ptr<remote::Session> ssh;
      try {
        ssh = std::make_unique<remote::Session>(s_.remote.open(credentials(), session));
      } catch (const remote::SshError& e) {
        // A blank message would leave the record with an empty error, so a fixed text stands in
        // for it.
        test_failed(!str::trim(e.what()).empty() ? e.what() : "SSH test failed");
        return nullptr;
      }
      auto t = ssh->test_connection();
      if (!t.ok) {
        // The first text that is not blank is taken: the error output, then the standard output,
        // then the fixed words.
        test_failed(!str::trim(t.err).empty() ? t.err : (!str::trim(t.out).empty() ? t.out : "SSH test failed"));
        return nullptr;
      }
      append(reverify_words ? "SSH OK." : "SSH OK: " + cut(str::trim(t.out), 500));
      return ssh;
    } catch (const std::exception& e) {
      // Failures other than the SshError of opening the session, such as one thrown by the test
      // itself, end here with the same result: a failed record and no session.
      std::string err = cut(redact::mask_sensitive_str(e.what()), 2000);
      fail(err);
      append((reverify_words ? "SSH failed: " : "SSH error: ") + err);
      return nullptr;
    }
  }

  // The password sudo is given (none for a root login, or when the request names none: the login's).
  std::optional<std::string> sudo_password() const {
    return is_root_ ? std::nullopt : ja::nonempty_text(r_, "sudo_password");
  }
  StepTarget target(remote::Session& ssh) {
    // The target refers to the session, and its log callback to this JobRun, so it has to stay
    // within the runner that made it.
    return StepTarget{ssh, is_root_, sudo_password(), [this](const std::string& l) { append(l); },
                      step_time_limit(s_.env)};
  }

  // The error text of a preflight's failure code: a refused sudo password names the login.
  std::string preflight_error(const std::string& code) const {
    if (code == kSudoPasswordRefused) return remote::messages::sudo_password_refused(user_, host_);
    return failure_message(code);
  }

  std::optional<int> request_port() const {
    // A port outside 1 to 65535, such as 0 or 70000, is treated as not given, and callers fall
    // back to their default or to the target's own setting.
    auto p = ja::integer(r_, "frontend_port");
    if (p && *p >= 1 && *p <= 65535) return static_cast<int>(*p);
    return std::nullopt;
  }

  // The port in use (the request's, else the target's .env, else 8080), stored with the target and
  // the step's own fields.
  int settle_port(const StepTarget& t, json step) {
    // The target is asked only when the request holds no usable port, which saves a remote step
    // otherwise.
    int port = request_port() ? *request_port() : read_frontend_port(t, dir_, 8080);
    step["frontend_port"] = port;
    step["install_dir"] = dir_;
    step["host"] = host_;
    merge(step);
    return port;
  }

  // A verification run; its transcript (unless `with_transcript` is false), facts and results recorded.
  VerificationOutcome run_verification(const StepTarget& t, const std::string& work_dir, int port,
                                       bool with_transcript = true) {
    VerifyTarget vt{t, dir_, host_, port, work_dir};
    VerificationOutcome o = run_install_verification(vt, VerificationSettings::from(s_.env));
    // `install_verified` repeats the local result. Whether the public address answered has a field
    // of its own and, through `public_ok_`, chooses the runner's closing note.
    json fields = {{"install_resolved", o.resolved_facts},
                   {"install_verified_local", o.local_ok},
                   {"install_verified", o.local_ok},
                   {"install_verified_public", o.public_ok}};
    if (with_transcript) fields["verification_transcript"] = o.transcript_json();
    merge(fields);
    public_ok_ = o.public_ok;
    return o;
  }

  // Verification, recorded; answers whether it passed.
  bool verify(const StepTarget& t, const std::string& work_dir, int port, const std::string& default_error,
              const std::string& fail_current, const std::string& ok_current) {
    // The outcome is written as the end of the job in both cases, so a runner uses this only where
    // nothing has to happen between a failed check and the final status. An update has to roll
    // back first and calls run_verification itself.
    VerificationOutcome o = run_verification(t, work_dir, port);
    if (!o.ok) {
      // The error is the most specific text there is: the outcome's own message, then the text of
      // its failure code, then the caller's default.
      std::string error = o.user_error_message();
      if (error.empty() && o.failure_code) error = failure_message(*o.failure_code);
      if (error.empty()) error = default_error;
      // A failed check keeps the progress reached, 75 for a repair, but does not show a finished
      // bar: 100 becomes 99. With no progress recorded it shows 98.
      int p = progress();
      if (p == 0) p = 98;
      fail(error, {{"verification_failure_code", o.failure_code ? json(*o.failure_code) : json()},
                   {"open_url", ""},
                   {"current", fail_current},
                   {"progress", p > 99 ? 99 : p}});
      return false;
    }
    // `progress`, `current` and the address show at once, while "completed" and its time wait in
    // `end_`. The null clears a failure code left from before.
    merge({{"status", "completed"},
           {"finished_at", jobs::utc_now_iso()},
           {"progress", 100},
           {"current", ok_current},
           {"verification_failure_code", nullptr},
           {"open_url", "http://" + host_ + ":" + std::to_string(port) + "/"}});
    return true;
  }

  Services& s_;
  jobs::Table& table_;
  std::string id_;
  json r_;
  bool markers_;
  bool lines_set_current_ = false;  // the manual rollback's lines also become its `current`
  std::string host_, user_, dir_;
  bool is_root_ = false;
  bool public_ok_ = false;
  std::vector<std::string> secrets_;
  json end_;  // the final status merge() holds back
};

std::string mb(std::uint64_t bytes) {
  char buf[32];
  // 1048576 is 1024 * 1024, so 1572864 bytes read as "1.5 MB".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return std::string(buf) + " MB";
}

// The archive, the install script and the export text in the job's folder on the target.
struct Uploaded {
  cmd::InstallCommandFiles files;
};

std::optional<Uploaded> upload_source(JobRun& job, remote::Session& ssh, deploy_kit::RemoteJobFolder& folder,
                                      const std::string& prefix, const std::filesystem::path& script,
                                      const std::string& pack_error, const std::string& upload_error,
                                      const std::string& size_line) {
  PackedSource packed;
  try {
    // Locating and packing happen on this machine before the target is written to, so a failure
    // here leaves nothing uploaded by this function.
    SourceTree tree = locate_source_tree(job.s_.env, job.s_.paths.backend_root, job.s_.paths.home);
    packed = pack_source_tree(tree, bundle_version_line(tree, job.s_.env.app_version), job.s_.paths);
  } catch (const std::exception& e) {
    std::string err = pack_error + e.what();
    job.fail(err);
    job.append(err);
    return std::nullopt;
  }
  // The size replaces the marker: the text before it, the number, then the rest from 6 characters
  // on, the length of "<size>". "Source bundle: <size> — uploading" becomes "Source bundle: 1.5 MB
  // — uploading". The caller's `size_line` has to contain the marker.
  job.append(size_line.substr(0, size_line.find("<size>")) + mb(packed.bytes) +
             size_line.substr(size_line.find("<size>") + 6));
  job.append("Left out of the archive: " + std::to_string(packed.skipped) +
             " files and folders that stay on this machine (settings, keys, data, logs, databases, dependencies, "
             "build output)");
  Uploaded up;
  // The job id in both names keeps the files of one job apart from those of another.
  up.files.archive = folder.file(prefix + "-" + job.id_ + ".tar.gz");
  up.files.script = folder.file(prefix + "-" + job.id_ + "-install.sh");
  try {
    // Both files are open to the login alone; the script also needs the execute bit. Only
    // `archive` and `script` are filled in here, so a caller with an export file adds its path
    // afterwards.
    ssh.put_file(packed.archive.string(), up.files.archive, {.mode = 0600});
    ssh.put_file(script.string(), up.files.script, {.mode = 0700});
  } catch (const std::exception& e) {
    std::string err = upload_error + redact::mask_sensitive_str(e.what());
    job.fail(err);
    job.append(job.redact(err));
    return std::nullopt;
  }
  return up;
}

// Runs the inner install command with the job's log as its line callback and its cancel flag.
remote::CommandResult run_script(JobRun& job, remote::Session& ssh, const remote::Command& inner) {
  // A root login runs the script directly, others through sudo. The callbacks refer to the job,
  // which logs each line as it arrives and is asked whether to stop while the script is still
  // running.
  remote::StreamOptions o;
  o.sudo = !job.is_root_;
  if (!job.is_root_) o.sudo_password = ja::nonempty_text(job.r_, "sudo_password");
  o.on_line = [&job](const std::string& line) { job.append(line); };
  o.should_cancel = [&job] { return job.cancelled(); };
  return ssh.run_streaming(inner, o);
}

std::string script_error(const remote::CommandResult& r, const std::string& fallback) {
  // Error output is preferred to standard output, and its last 4000 bytes are kept, since a
  // failing script tends to say why at the end.
  if (!str::trim(r.err).empty()) return tail(r.err, 4000);
  if (!str::trim(r.out).empty()) return tail(r.out, 4000);
  return fallback;
}

// Uploads the export text as a 0600 file of the job's folder; empty text: no file.
std::string upload_exports(remote::Session& ssh, deploy_kit::RemoteJobFolder& folder, const std::string& text) {
  // The empty path stands for "no export file", so blank text uploads nothing.
  if (str::trim(text).empty()) return "";
  std::string path = folder.file("exports.sh");
  ssh.put_text(text + "\n", path, {.mode = 0600});
  return path;
}

// rfind with position 0 tests the start of the text. An https address gives false here, as does a
// plain http address that the outbound rule refuses.
bool loopback_http(const std::string& url) { return url.rfind("http://", 0) == 0 && outbound::may_carry_secret(url); }

// ---- Fresh install ----

// What a fresh install runs: its port and switches, the installer (bundled, or a URL the target
// fetches with the source archive it names) and the exports the installer reads.
struct InstallPlan {
  int req_port = 8080;
  bool force = false;
  std::string exports;
  std::string url;
  // A returned plan has either a `url` or this script. upload_installer relies on it: it
  // dereferences the script after seeing that `url` is empty.
  std::optional<std::filesystem::path> script;
  cmd::SourceDownload source;
};

// The plan, announced in the log; none when the bundled installer is missing (the job has failed).
std::optional<InstallPlan> install_plan(JobRun& job) {
  const json& r = job.r_;
  InstallPlan plan;
  plan.req_port = job.request_port().value_or(8080);
  plan.force = ja::boolean(r, "force_reinstall").value_or(false);
  DatabaseChoice db = database_choice(r);
  job.append(db.log_line);
  plan.exports = install_export_text(r);
  plan.url = str::trim(ja::written_text(r, "install_script_url"));
  if (plan.url.empty()) {
    plan.script = bundled_install_script(job.s_.env, job.s_.paths.backend_root, job.s_.paths.home);
    if (!plan.script) {
      std::string err =
          "Built-in install.sh not found on this Tessaryn backend. Set TESSARYN_INSTALL_SH_PATH to the file, or use "
          "Advanced → custom install script URL.";
      job.fail(err);
      job.append(err);
      return std::nullopt;
    }
  }
  job.append("Target install directory (isolated tree): " + job.dir_);
  if (plan.force) {
    job.append(
        "Replace existing install: ON — if the path already has Tessaryn, it will be removed (rm -rf) before install.");
  }
  // The source archive the downloaded script fetches (the request carries both or neither).
  plan.source = {str::trim(ja::written_text(r, "source_url")),
                 str::lower(str::trim(ja::written_text(r, "source_sha256")))};
  // The bundled installer gets its source as an uploaded archive, so a download address is dropped
  // when no script URL goes with it.
  if (plan.url.empty()) plan.source = {};
  job.append(plan.url.empty()
                 ? "App source: packed from this backend's repo (app/ + install/) and uploaded via SFTP — no "
                   "GitHub URL or public repo required."
                 : "Install script source: URL (target will curl): " + plan.url);
  if (!plan.source.url.empty()) {
    job.append("App source: the install script downloads " + plan.source.url + " and checks its SHA-256 " +
               plan.source.sha256);
  }
  return plan;
}

bool install_cancelled(JobRun& job, const char* current, const char* line) {
  // A cancel is looked for between steps, where the runner can stop with its own words. Answers
  // true once the end is recorded, and the caller then returns.
  if (!job.cancelled()) return false;
  job.merge({{"status", "cancelled"},
             {"finished_at", jobs::utc_now_iso()},
             {"current", current},
             {"error", "Installation cancelled by user."}});
  job.append(line);
  return true;
}

// The installer's exports and, for the bundled one, the packed source uploaded; the command that
// runs it on the target, none when an upload failed (the job has failed).
std::optional<remote::Command> upload_installer(JobRun& job, remote::Session& ssh, deploy_kit::RemoteJobFolder& folder,
                                                const InstallPlan& plan) {
  cmd::InstallCommandFiles files;
  files.work_dir = folder.path();
  // The exports are uploaded before the two ways part, because the downloaded installer and the
  // bundled one both read them.
  try {
    files.exports_file = upload_exports(ssh, folder, plan.exports);
  } catch (const std::exception& e) {
    std::string err =
        "SFTP upload failed (check SSH user can write /tmp on target): " + redact::mask_sensitive_str(e.what());
    job.fail(err);
    job.append(err);
    return std::nullopt;
  }
  if (!plan.url.empty()) {
    // With a script URL the target fetches the installer itself, so no archive or script is
    // uploaded.
    return cmd::install_inner_download(job.dir_, plan.req_port, plan.url, files, plan.force, loopback_http(plan.url),
                                       plan.source);
  }
  job.append(
      "Packaging Tessaryn source on this machine (app/ + install/; excludes node_modules, .venv, zom "
      "data/logs/storage/backups, deploy_data, local SQLite)…");
  auto up = upload_source(job, ssh, folder, "tessaryn-ri", *plan.script,
                          "Could not package or read Tessaryn source for remote install: ",
                          "SFTP upload failed (check SSH user can write /tmp on target): ",
                          "Source bundle: <size> — uploading to target via SFTP…");
  if (!up) return std::nullopt;
  job.append("SFTP upload complete; starting install.sh on target…");
  // upload_source filled in the archive and the script only; without this line the installer would
  // run without its exports.
  up->files.exports_file = files.exports_file;
  return cmd::install_inner_upload(job.dir_, plan.req_port, up->files, plan.force, false);
}

// The installer run on the target; false: it was cancelled or failed (the job has ended).
bool run_installer(JobRun& job, remote::Session& ssh, const remote::Command& inner) {
  job.append("Starting remote installer (this may take several minutes)…");
  // This is the last progress set by hand before the script's own "[n/m]" lines move it.
  job.merge({{"progress", 8}, {"current", "Running install script on server…"}});
  auto res = run_script(job, ssh, inner);
  // 130 is the shell's exit status for an interrupt (128 + 2), so a script stopped on the target
  // counts as cancelled even when no cancel was asked for here.
  if (job.cancelled() || res.exit_code == 130) {
    job.merge(
        {{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Installation cancelled by user."}});
    job.append("Install stopped (cancelled).");
    return false;
  }
  if (res.exit_code != 0) {
    // The text is masked by general patterns here and by the job's known secrets inside fail,
    // since script output can hold either.
    job.fail(redact::mask_sensitive_str(script_error(res, "Install exited with non-zero status")));
    job.append("Install finished with exit code " + std::to_string(res.exit_code));
    return false;
  }
  return true;
}

// The installed instance verified, then the firewall openings the request asked for.
void verify_install(JobRun& job, StepTarget& t, deploy_kit::RemoteJobFolder& folder, int req_port) {
  const json& r = job.r_;
  job.append("Remote install script exited successfully; verifying compose, services, and health…");
  job.merge({{"status", "verifying"}, {"progress", 96}, {"current", "Verifying installation on target…"}});
  // The target's .env is read again because the installer may have settled on another port than
  // the one asked for. The request's port is the fallback.
  int port = read_frontend_port(t, job.dir_, req_port);
  if (port != req_port) {
    job.append("Frontend port from target .env: " + std::to_string(port) + " (was " + std::to_string(req_port) +
               " in request).");
  }
  job.merge({{"frontend_port", port}});
  // verify has already recorded the failure. Returning here keeps the firewall steps below from
  // opening a port for an instance that does not answer.
  if (!job.verify(t, folder.path(), port, "Installation verification failed. See log above.", "Verification failed",
                  "Installation complete (verified locally)")) {
    return;
  }
  job.append("Local verification passed (compose services + /health on the server).");
  job.append(job.public_ok_
                 ? "Public verification passed from this Tessaryn backend (URL reachable)."
                 : "[verify:note] This Tessaryn backend could not reach your public URL /health (firewall, DNS, or "
                   "bind). The instance may still work from your browser — see post-install checklist.");
  job.append("Open Tessaryn link and post-install checklist are available.");
  if (ja::boolean(r, "open_ufw_for_frontend_port").value_or(false)) {
    job.append("Automating host firewall: UFW allow for Tessaryn port…");
    open_ufw_for_port(t, port);
  }
  // The install is already recorded as completed at this point, so a failure returned by the
  // firewall call becomes a log line and leaves the result alone.
  if (ja::boolean(r, "open_hetzner_cloud_firewall").value_or(false)) {
    job.append("Automating Hetzner Cloud Firewall (API from Tessaryn backend)…");
    FirewallResult fw = add_tcp_ingress_for_host(CloudFirewallSettings::from(job.s_.env), job.host_, port);
    job.append(fw.ok ? fw.message : "Hetzner Cloud: " + fw.message);
  }
}

void run_install(JobRun& job) {
  // The plan comes before the connection, so a missing bundled installer ends the job without a
  // login on the target.
  std::optional<InstallPlan> plan = install_plan(job);
  if (!plan) return;
  job.append("Connecting via SSH…");
  auto ssh = job.connect(false);
  if (!ssh) return;
  if (install_cancelled(job, "Cancelled before install script", "Cancelled before starting remote installer.")) return;
  StepTarget t = job.target(*ssh);
  // Declared after the session, so it is destroyed first, while the session it refers to still
  // exists.
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  // A stack that is already running would hold the frontend port, and the preflight below would
  // report it as taken. The stop therefore has to come first.
  if (plan->force) {
    job.append("[preflight] Replace install: stopping any existing compose stack on target (frees frontend port)…");
    stop_stack_for_replace(t, job.dir_);
  }
  if (auto code = run_install_preflight(t, job.dir_, plan->req_port, PreflightSettings::from(job.s_.env), true)) {
    job.fail(job.preflight_error(*code), {{"verification_failure_code", *code}, {"current", "Preflight failed"}});
    return;
  }
  if (install_cancelled(job, "Cancelled before source upload", "Cancelled before packaging/uploading source.")) return;
  std::optional<remote::Command> inner = upload_installer(job, *ssh, folder, *plan);
  // Both helpers record the failure or the cancel themselves, so there is nothing left to do here
  // but leave.
  if (!inner || !run_installer(job, *ssh, *inner)) return;
  verify_install(job, t, folder, plan->req_port);
}

// ---- Sync upgrade ----

constexpr const char* kPublicNote =
    "[verify:note] Public URL not reachable from this Tessaryn backend — firewall/DNS common; browser may still work.";

void run_upgrade(JobRun& job) {
  job.append(
      "[upgrade] Sync upgrade — uploads app/+install/ from this Tessaryn backend (your local fixes) and rebuilds "
      "containers on the target. Data under excluded paths is not in the bundle and stays on the server.");
  job.append("[upgrade] Bundle timestamp (UTC): " + jobs::utc_now_iso() + "Z");
  job.append("Connecting via SSH…");
  auto ssh = job.connect(false);
  if (!ssh) return;
  // Records the end and its log line, then answers true so that the caller returns. A return after
  // the guard below exists also starts the stack again.
  auto cancelled = [&](const char* line) {
    if (!job.cancelled()) return false;
    job.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Cancelled."}});
    job.append(line);
    return true;
  };
  if (cancelled("Cancelled before upgrade.")) return;
  StepTarget t = job.target(*ssh);
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  job.append("[upgrade] Stopping compose on target (so preflight can check the HTTP port)…");
  stop_stack_for_replace(t, job.dir_);
  // Whatever stops the upgrade before its script ran starts the stack it stopped again.
  bool restart = true;
  // The destructor runs on each way out, returns and exceptions alike, as long as `on` is true. It
  // holds a reference to `restart`, so setting that variable later disarms it. It is declared
  // after the session, the target and the folder, so it runs before they are destroyed.
  struct Restart {
    bool& on;
    const StepTarget& t;
    const std::string& dir;
    ~Restart() {
      if (!on) return;
      // A cancel makes the later steps on this session fail at once; without this call the start
      // below would fail as well and leave the server down.
      t.ssh.resume_after_cancel();  // also after a cancel
      start_stack(t, dir);
    }
  } restart_guard{restart, t, job.dir_};
  int port =
      job.settle_port(t, {{"status", "running"}, {"progress", 10}, {"current", "Upgrade: preflight on target…"}});
  if (auto code = run_install_preflight(t, job.dir_, port, PreflightSettings::from(job.s_.env), true)) {
    job.fail(job.preflight_error(*code),
             {{"verification_failure_code", *code}, {"current", "Upgrade preflight failed"}});
    return;
  }
  if (cancelled("Cancelled before packaging.")) return;
  auto script = bundled_install_script(job.s_.env, job.s_.paths.backend_root, job.s_.paths.home);
  if (!script) {
    std::string err =
        "Built-in install.sh not found on this Tessaryn backend. Set TESSARYN_INSTALL_SH_PATH or deploy from a full "
        "repo checkout.";
    job.fail(err);
    job.append(err);
    return;
  }
  job.append(
      "Packaging source (app/ + install/; same excludes as remote install — no deploy_data, SQLite, storage, …)…");
  auto up = upload_source(job, *ssh, folder, "tessaryn-up", *script, "Could not package Tessaryn source for upgrade: ",
                          "SFTP upload failed: ", "Source bundle: <size> — uploading via SFTP…");
  if (!up) return;
  job.append("SFTP complete; running install.sh with TESSARYN_UPGRADE=1 on target…");
  restart = false;  // the install script owns the stack from here
  job.merge({{"progress", 20}, {"current", "Upgrade: install.sh on server…"}});
  // The flags are the reverse of a forced fresh install: no replacing of the directory, and
  // upgrade mode on. The guard is disarmed by now, so a failure or a cancel leaves the stack as
  // the script left it.
  auto res = run_script(job, *ssh, cmd::install_inner_upload(job.dir_, port, up->files, false, true));
  if (job.cancelled() || res.exit_code == 130) {
    job.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Upgrade cancelled."}});
    job.append("Upgrade stopped (cancelled).");
    return;
  }
  if (res.exit_code != 0) {
    job.fail(redact::mask_sensitive_str(script_error(res, "Upgrade script exited with non-zero status")));
    job.append("Upgrade finished with exit code " + std::to_string(res.exit_code));
    return;
  }
  job.append("Upgrade script finished; verifying compose, services, and health…");
  job.merge({{"status", "verifying"}, {"progress", 92}, {"current", "Verifying after upgrade…"}});
  // The .env may have changed with the script, so the port is read again with the earlier one as
  // fallback, and the verification uses the result.
  port = read_frontend_port(t, job.dir_, port);
  job.merge({{"frontend_port", port}});
  if (!job.verify(t, folder.path(), port, "Post-upgrade verification failed.", "Upgrade verification failed",
                  "Upgrade complete (verified)")) {
    return;
  }
  job.append("[upgrade] Succeeded — source synced, images rebuilt, health OK.");
  if (!job.public_ok_) job.append(kPublicNote);
}

// ---- Re-verify ----

void run_reverify(JobRun& job) {
  job.append("Re-verify session: checking SSH…");
  auto ssh = job.connect(true);
  if (!ssh) return;
  // A re-verify has no preflight and does not stop or start the stack: it settles the port and
  // runs the verification.
  StepTarget t = job.target(*ssh);
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  int port = job.settle_port(
      t, {{"status", "verifying"}, {"progress", 50}, {"current", "Re-running verification on target…"}});
  if (!job.verify(t, folder.path(), port, "Verification failed. See log.", "Re-verify failed", "Re-verify complete"))
    return;
  job.append("Re-verify succeeded.");
  if (!job.public_ok_) job.append(kPublicNote);
}

// ---- Repair ----

std::string decimal_text(double v) {
  // One decimal is used when it says it all. For 2.25, v * 10 is 22.5, which lies 0.5 from the
  // nearest whole number, so "2.250000" is taken and its trailing zeros are cut. The 1e-9 absorbs
  // rounding noise in values such as 0.1.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  // 8.0 stays "8.0"; 2.25 keeps its digits
  if (std::fabs(v * 10 - std::round(v * 10)) > 1e-9) s = std::to_string(v), s.erase(s.find_last_not_of('0') + 1);
  return s;
}

void run_repair(JobRun& job) {
  job.append("[repair] Checking SSH…");
  auto ssh = job.connect(true);
  if (!ssh) return;
  StepTarget t = job.target(*ssh);
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  int port = job.settle_port(t, {{"status", "running"}, {"progress", 15}, {"current", "Repair: preflight on target…"}});
  // The stack has not been stopped at this point, and the last argument is false where the
  // install, upgrade and update runners pass true.
  if (auto code = run_install_preflight(t, job.dir_, port, PreflightSettings::from(job.s_.env), false)) {
    job.fail(job.preflight_error(*code),
             {{"verification_failure_code", *code}, {"current", "Repair preflight failed"}});
    return;
  }
  job.merge({{"progress", 40}, {"current", "Repair: docker compose pull + up…"}});
  // The output is collected and logged once the command has ended, unlike that of the install
  // script, which arrives line by line.
  auto r = t.run(cmd::repair_compose_stack(job.dir_));
  // The error output follows all of the standard output, so the lines are not in the order in
  // which they were printed.
  std::string both = r.out + (r.err.empty() ? "" : "\n" + r.err);
  std::vector<std::string> lines;
  for (const auto& line : output_lines(both)) {
    std::string l = str::trim(line);
    if (!l.empty()) lines.push_back(cut(l, 2000));
  }
  // The last 60 lines are logged: of 75, those from index 15 on. The size is compared first
  // because the subtraction would wrap for a shorter list.
  for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) job.append(lines[i]);
  if (r.exit_code != 0) {
    job.fail(redact::mask_sensitive_str(script_error(r, "compose repair failed")),
             {{"current", "Repair: compose failed"}});
    return;
  }
  double grace = settings::decimal(job.s_.env, "REMOTE_INSTALL_REPAIR_GRACE_SEC", 8, 0);
  // 0 turns the wait off. Otherwise it gives restarted containers time before the verification;
  // 2.25 seconds become 2250 milliseconds.
  if (grace > 0) {
    job.append("[repair] Waiting " + decimal_text(grace) + "s for services…");
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(grace * 1000)));
  }
  job.merge({{"status", "verifying"}, {"progress", 75}, {"current", "Repair: verifying…"}});
  if (!job.verify(t, folder.path(), port, "Repair verification failed.", "Repair failed verification",
                  "Repair complete"))
    return;
  job.append("[repair] Succeeded — stack updated and verified.");
  if (!job.public_ok_) job.append(kPublicNote);
}

// ---- Safe update from this machine ----

constexpr const char* kNoInstallScript =
    "Built-in install.sh not found on this Tessaryn backend. Set TESSARYN_INSTALL_SH_PATH or deploy from a full repo "
    "checkout.";

// The version this machine would install: the one a safe update must reach.
std::string update_target_version(const Environment& env, const Paths& folders) {
  // A source tree that cannot be found is no failure here: the version is then worked out without
  // it, from the app version and the backend folder. It is the later packing step that ends the
  // job for want of a tree.
  std::optional<SourceTree> tree;
  try {
    tree = locate_source_tree(env, folders.backend_root, folders.home);
  } catch (const std::exception&) {
  }
  return local_product_version(tree, env.app_version, folders.backend_root);
}

// The failure code of a verification that failed after an update.
std::string update_check_code(const VerificationOutcome& o) {
  std::string code = o.failure_code.value_or("");
  // The two "db_not_ready" codes do not contain "migration", so they have to be named to be
  // counted as migration failures. Everything else, a missing code included, becomes
  // "update_health_failed".
  if (str::lower(code).find("migration") != std::string::npos || code == "health_local_migrations_pending" ||
      code == "health_local_db_not_ready" || code == "health_public_migrations_pending" ||
      code == "health_public_db_not_ready") {
    return "update_migration_failed";
  }
  return "update_health_failed";
}

// One update on its connection: the steps of run_update and what they share.
struct UpdateRun {
  // The references point to locals of run_update, so an UpdateRun lives no longer than that call.
  // `port` starts as the request's and is replaced each time the target's .env is read.
  JobRun& job;
  remote::Session& ssh;
  StepTarget& t;
  deploy_kit::RemoteJobFolder& folder;
  std::string to;
  int port;
  // Filled in by snapshot_and_upload. restore dereferences it without a check, so rebuild and
  // verify_and_finish may run only after snapshot_and_upload has returned files.
  std::optional<RollbackArchive> archive;

  bool cancelled() {
    if (!job.cancelled()) return false;
    job.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Cancelled."}});
    return true;
  }

  void stop_with(const std::string& code, const std::string& error, const char* current) {
    job.fail(error, {{"verification_failure_code", code}, {"current", current}});
  }

  // The pre-check, the frontend port and the version the server runs now; false: the job has ended.
  bool read_current() {
    // The pre-check comes before anything on the server is stopped, so a refusal here leaves the
    // running stack alone.
    if (auto code = run_update_precheck(t, job.dir_, folder.path())) {
      stop_with(*code, failure_message(*code), "Update pre-check failed");
      return false;
    }
    port = read_frontend_port(t, job.dir_, port);
    job.merge({{"frontend_port", port}});
    // The version is read while the stack is still up; run_update stops it right after this
    // method. A version that cannot be read is recorded as null and does not end the update.
    auto from = read_server_version(t, job.dir_, port, folder.path());
    job.merge({{"from_version", from ? json(*from) : json()}});
    return !cancelled();
  }

  // With the stack stopped: the preflight, the rollback snapshot and the upload of the new code;
  // none: the job has failed (the caller starts the stack again).
  std::optional<Uploaded> snapshot_and_upload() {
    job.merge({{"status", "running"}, {"progress", 8}, {"current", "Update: preflight…"}});
    if (auto code = run_install_preflight(t, job.dir_, port, PreflightSettings::from(job.s_.env), true)) {
      stop_with(*code, job.preflight_error(*code), "Update preflight failed");
      job.append("[update] Starting compose again after preflight failure…");
      return std::nullopt;
    }
    job.merge({{"progress", 12}, {"current", "Update: creating rollback snapshot…"}});
    // Without a snapshot there would be nothing to go back to, so the update ends here, before new
    // code is uploaded.
    archive = create_rollback_archive(t, job.dir_);
    if (!archive) {
      stop_with("update_backup_failed", failure_message("update_backup_failed"),
                "Update aborted (no rollback snapshot)");
      return std::nullopt;
    }
    // The path is recorded as soon as the archive exists, so a job that fails later still shows
    // which snapshot belongs to it.
    job.merge({{"rollback_artifact_path", archive->path},
               {"backup_created_at", archive->created_at.empty() ? json() : json(archive->created_at)}});
    auto script = bundled_install_script(job.s_.env, job.s_.paths.backend_root, job.s_.paths.home);
    if (!script) {
      job.fail(kNoInstallScript, {{"verification_failure_code", "update_backup_failed"}});
      job.append(kNoInstallScript);
      return std::nullopt;
    }
    job.append("[update] Packaging local app/+install/ and uploading…");
    auto up = upload_source(job, ssh, folder, "tessaryn-upd", *script, "Could not package Tessaryn source for update: ",
                            "SFTP upload failed: ", "[update] Source bundle: <size> — SFTP…");
    // upload_source has already failed the job with its own error text. This adds the code alone,
    // and since it names no status, the held-back end is untouched.
    if (!up) job.merge({{"verification_failure_code", "update_service_restart_failed"}});
    return up;
  }

  bool restore() {
    // The attempt is recorded before the restore starts, so a restore that breaks off with an
    // exception still reads as attempted and, with `rollback_succeeded` still false, as not done.
    job.merge({{"rollback_attempted", true}});
    ssh.resume_after_cancel();  // the clean-up runs even after a cancel
    bool ok = restore_rollback_archive(t, job.dir_, archive->path);
    job.merge({{"rollback_succeeded", ok}});
    return ok;
  }

  // install.sh's merge on the target; false: it was cancelled or failed, and the snapshot was put back.
  bool rebuild(const Uploaded& up) {
    job.append("[update] Running install.sh merge (TESSARYN_UPGRADE=1) on target…");
    job.merge({{"progress", 35}, {"current", "Update: rebuilding on server…"}});
    // The install script is told to upgrade in place. Whichever way it stops short, the code on
    // the server may be half replaced, so both branches below put the snapshot back before they
    // report.
    auto res = run_script(job, ssh, cmd::install_inner_upload(job.dir_, port, up.files, false, true));
    if (job.cancelled() || res.exit_code == 130) {
      // The record turns "cancelled" once the restore has ended, so nobody reads the job as over while
      // it still changes the server.
      job.append("[update] Cancelled after partial run — attempting rollback…");
      if (restore()) job.append("[update] Rollback restore finished (verify manually if needed).");
      job.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Update cancelled."}});
      return false;
    }
    if (res.exit_code != 0) {
      std::string raw = script_error(res, "Update script exited with non-zero status");
      job.append("[update] install.sh failed (exit " + std::to_string(res.exit_code) + "); attempting rollback…");
      // The result of the restore picks the code, so a reader of the record can tell a server that
      // is back on its old code from one that needs work by hand.
      bool ok = restore();
      std::string code = ok ? "update_failed_rollback_succeeded" : "update_failed_rollback_failed";
      std::string error = failure_message(code);
      // The script's own output is added only when the restore failed too, masked and cut to 1200
      // bytes.
      if (!ok) error += " Raw: " + cut(redact::mask_sensitive_str(raw), 1200);
      stop_with(code, error, "Update failed (rollback attempted)");
      return false;
    }
    return true;
  }

  // What failed in the checks after the merge (the verification, or the version /health reports).
  std::optional<std::string> failed_check(const VerificationOutcome& o) {
    // Answers none when the update may stand. A failed verification is reduced to one of the
    // update codes, and only a verification that passed goes on to the version check.
    if (!o.ok) return update_check_code(o);
    std::string reported = ja::trimmed_written_text(o.resolved_facts, "backend_health_version").value_or("");
    // An instance that reports no version passes, as there is nothing to compare. Otherwise the
    // texts have to be equal after trimming: with "3.2.19" expected, "3.2.18" is a mismatch.
    if (reported.empty() || reported == str::trim(to)) return std::nullopt;
    job.append("[update] Version mismatch: expected '" + to + "' from this panel, target /health reports '" + reported +
               "'.");
    return "update_version_mismatch";
  }

  void roll_back_after(const std::string& failed) {
    job.append("[update] Post-update check failed (" + failed + "); attempting rollback…");
    bool ok = restore();
    if (ok) {
      // The false keeps the transcript of the failed update in the record. The resolved facts and
      // the verified flags are overwritten, so those describe the server after the restore.
      VerificationOutcome again = job.run_verification(t, folder.path(), port, false);
      // The second check changes only the log line; the failure code below depends on whether the
      // restore itself succeeded.
      job.append(again.ok ? "[update] Rollback complete; post-rollback verification: OK"
                          : "[update] Rollback complete; post-rollback verification: still failing — check logs");
    }
    std::string code = ok ? "update_failed_rollback_succeeded" : "update_failed_rollback_failed";
    // The error joins what failed in the check with how the rollback went, while the code field
    // holds the outcome of the rollback alone.
    job.fail(str::trim(failure_message(failed) + " " + failure_message(code)),
             {{"verification_failure_code", code}, {"open_url", ""}, {"current", "Update failed"}});
  }

  void verify_and_finish() {
    job.append("[update] Merge finished; verifying health and version…");
    job.merge({{"status", "verifying"}, {"progress", 88}, {"current", "Update: verifying…"}});
    port = read_frontend_port(t, job.dir_, port);
    job.merge({{"frontend_port", port}});
    // run_verification is used and not verify, which would write the failure as the job's end
    // before the rollback had run.
    VerificationOutcome o = job.run_verification(t, folder.path(), port);
    if (std::optional<std::string> failed = failed_check(o)) return roll_back_after(*failed);
    job.merge({{"status", "completed"},
               {"finished_at", jobs::utc_now_iso()},
               {"progress", 100},
               {"current", "Update complete (verified)"},
               {"verification_failure_code", nullptr},
               {"open_url", "http://" + job.host_ + ":" + std::to_string(port) + "/"}});
    job.append("[update] Success — server now at version " + to + " (matches this panel).");
    job.append("[update] Data directories were not replaced; health verified.");
    if (!o.public_ok)
      job.append("[verify:note] Public URL not reachable from this Tessaryn backend — browser may still work.");
  }
};

void run_update(JobRun& job) {
  // The version is worked out again when the job runs, so it replaces the one that first_record
  // stored at the time of the request.
  std::string to = update_target_version(job.s_.env, job.s_.paths);
  int req_port = job.request_port().value_or(8080);
  // The fields get their starting values before the connection is tried, so a job that ends early
  // still shows that no snapshot was made and no rollback was tried.
  job.merge({{"to_version", to},
             {"from_version", nullptr},
             {"rollback_artifact_path", nullptr},
             {"backup_created_at", nullptr},
             {"rollback_attempted", false},
             {"rollback_succeeded", false}});
  job.append(
      "[update] Update server from local — preserves app/server/zom/data, storage, and instance data; snapshots code "
      "(app/, install/, .env) before replacing.");
  job.append("[update] Target version from this panel: " + to);
  job.append("Connecting via SSH…");
  auto ssh = job.connect(false);
  if (!ssh) {
    // connect has already recorded the error and the final status; this adds the failure code that
    // other failed updates carry.
    job.merge({{"verification_failure_code", "update_health_failed"}});
    return;
  }
  if (job.cancelled()) {
    job.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Cancelled."}});
    return;
  }
  job.merge({{"host", job.host_}, {"install_dir", job.dir_}, {"frontend_port", req_port}});
  StepTarget t = job.target(*ssh);
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  UpdateRun update{job, *ssh, t, folder, to, req_port, std::nullopt};
  // This has to come before the stop below: it asks the server for its running version, and a
  // refusal leaves the stack up.
  if (!update.read_current()) return;

  job.append("[update] Stopping compose on target before port preflight and snapshot…");
  stop_stack_for_replace(t, job.dir_);
  // From the stop above until this call returns, the update has not replaced the code, so an empty
  // result is answered by starting the stack again.
  std::optional<Uploaded> up = update.snapshot_and_upload();
  if (!up) {
    // The stack this update stopped is started again, also after a cancel.
    ssh->resume_after_cancel();
    start_stack(t, job.dir_);
    return;
  }
  // From here on the way back is the snapshot and no longer a plain start of the stack. When
  // rebuild answers false it has already tried the restore and recorded the end.
  if (update.rebuild(*up)) update.verify_and_finish();
}

// ---- Manual rollback to one kept archive ----

void run_manual_rollback(JobRun& job) {
  job.lines_set_current_ = true;
  // The name was checked in checked_request before the job was created, so it can be joined to the
  // folder below.
  std::string filename = ja::written_text(job.r_, "filename");
  job.append("Starting rollback to " + filename + "...");
  job.append("Connecting via SSH…");
  auto ssh = job.connect(false);
  if (!ssh) {
    // This replaces the detailed error that connect stored with a fixed text. It names no status,
    // so the "error" that connect left in `end_` stays.
    job.merge({{"error", "SSH test failed"}});
    job.append("SSH test failed.");
    return;
  }
  StepTarget t = job.target(*ssh);
  deploy_kit::RemoteJobFolder folder(*ssh, job.sudo_password());
  // The path is the install directory, the rollback folder and the file name. As the name holds no
  // separator, it stays within that folder.
  std::string archive = cmd::install_dir_word(job.dir_) + "/" + cmd::kRollbackFolder + "/" + filename;
  job.append("Restoring " + archive + "...");
  if (!restore_rollback_archive(t, job.dir_, archive)) {
    job.fail("Rollback script failed.");
    return;
  }
  job.merge({{"progress", 90}});
  job.append("Verifying health...");
  int port = read_frontend_port(t, job.dir_, 8080);
  job.merge({{"frontend_port", port}});
  // Here too run_verification leaves the end to the runner, which reports any failed check with
  // one fixed sentence. Nothing is restored a second time.
  if (!job.run_verification(t, folder.path(), port).ok) {
    job.fail("Health check failed after rollback.");
    return;
  }
  // The line appended after this still reaches `current`, because this runner has
  // `lines_set_current_` on.
  job.merge({{"progress", 100}, {"status", "completed"}, {"finished_at", jobs::utc_now_iso()}});
  job.append("Rollback complete!");
}

constexpr InstallDoor::Kind kInstall{"install", "install", "installing", "Queued…", true};
constexpr InstallDoor::Kind kUpgrade{"upgrade", "upgrade", "running", "Queued (sync upgrade)…", true};
constexpr InstallDoor::Kind kRepair{"repair", "repair", "running", "Queued (repair)…", true};
// The false at the end means no lock: a re-verify does not stop or replace the stack, so it may
// run beside another job on the same directory.
constexpr InstallDoor::Kind kReverify{"reverify", "reverify", "running", "Queued (re-verify)…", false};
constexpr InstallDoor::Kind kUpdate{"update", "update", "running", "Queued (update server from local)…", true};
// A manual rollback is recorded as an update session but never enters the history or the last snapshot.
constexpr InstallDoor::Kind kRollback{"rollback", "update", "running", "Queued (rollback)…", true};

}  // namespace

InstallDoor::InstallDoor(Services& s) : s_(s), table_(s.jobs.define(install_progress_spec())), history_(s.paths.data) {}

json InstallDoor::start(const json& request, const json& attribution, const tenant::Tenant& tenant) {
  return enqueue(kInstall, request, attribution, tenant);
}
json InstallDoor::upgrade(const json& request, const json& attribution, const tenant::Tenant& tenant) {
  return enqueue(kUpgrade, request, attribution, tenant);
}
json InstallDoor::repair(const json& request, const json& attribution, const tenant::Tenant& tenant) {
  return enqueue(kRepair, request, attribution, tenant);
}
json InstallDoor::reverify(const json& request, const json& attribution, const tenant::Tenant& tenant) {
  return enqueue(kReverify, request, attribution, tenant);
}
json InstallDoor::update(const json& request, const json& attribution, const tenant::Tenant& tenant) {
  return enqueue(kUpdate, request, attribution, tenant);
}
json InstallDoor::rollback(const json& request, const tenant::Tenant& tenant) {
  // The empty attribution means that a rollback's record names no initiator.
  return enqueue(kRollback, request, json::object(), tenant);
}

std::string validate_rollback_filename(const json& value) {
  // A value that is not a string becomes empty text and is refused by the same check. Any ".." is
  // refused wherever it stands, so "a..b" fails as well.
  std::string name = value.is_string() ? value.get<std::string>() : "";
  if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    throw http::HttpError(400, "filename must be a plain file name (no '/', '\\', '.' or '..')");
  }
  // The whole name has to match: "tessaryn-code-20.tar.gz" passes, while the same name with ".bak"
  // behind it does not.
  static const std::regex snapshot(R"(tessaryn-code-[A-Za-z0-9._-]*\.tar\.gz)");
  if (!std::regex_match(name, snapshot)) {
    throw http::HttpError(400, "filename must name a rollback snapshot (tessaryn-code-*.tar.gz)");
  }
  return name;
}

namespace {

// The request checked (install folder, rollback file name), with the secrets a saved connection of the
// caller's organisation holds filled in where it left them empty.
json checked_request(const remote::SavedConnections& connections, const std::string& runner, const json& request,
                     const tenant::Tenant& tenant) {
  json r = request;
  // The validated directory replaces the one in the request, so the lock key, the record and the
  // commands all use the same text.
  r["install_dir"] = validate_install_dir(ja::member(request, "install_dir"));
  if (runner == "rollback") r["filename"] = validate_rollback_filename(ja::member(request, "filename"));
  std::string conn = str::trim(ja::written_text(request, "connection_id"));
  if (!conn.empty()) {
    // The lookup is made for the tenant. No record found ends the request with a 400 before a job
    // or a lock exists.
    auto record = connections.record(conn, tenant);
    if (!record) throw http::HttpError(400, "Connection not found: " + conn);
    // The stored secrets go into the copy that the JobRun is built from, so they are redacted in
    // the log like those typed into the request.
    connections.fill_missing_secrets(r, *record);
  }
  return r;
}

// The record a job of the kind starts with.
json first_record(const InstallDoor::Kind& kind, const json& r, const json& attribution, Services& s) {
  const std::string runner = kind.runner;
  // The fields are picked one by one: `r` also holds passwords and keys, and copying it whole
  // would put them into a record that clients read.
  json record = {{"status", kind.status},
                 {"session_kind", kind.session_kind},
                 {"progress", 2},
                 {"current", kind.current},
                 {"log", json::array()},
                 {"started_at", jobs::utc_now_iso()},
                 {"host", str::trim(ja::written_text(r, "host"))},
                 {"install_dir", r["install_dir"].get<std::string>()}};
  auto port = ja::integer(r, "frontend_port");
  // This is the port as requested. The runners store the one in use once they have settled or read
  // it.
  record["frontend_port"] = port ? *port : 8080;
  if (runner == "update") {
    record["bootstrap_used"] = false;
    record["from_version"] = nullptr;
    record["to_version"] = update_target_version(s.env, s.paths);
    record["rollback_attempted"] = false;
    record["rollback_succeeded"] = false;
  } else if (runner == "rollback") {
    // neither bootstrap nor attribution; the snapshot it puts back tells it from an update
    record["rollback_filename"] = r["filename"];
  } else if (runner == "install") {
    record["bootstrap_used"] = bootstrap_requested(r);
    record["open_ufw_for_frontend_port"] = ja::boolean(r, "open_ufw_for_frontend_port").value_or(false);
    record["open_hetzner_cloud_firewall"] = ja::boolean(r, "open_hetzner_cloud_firewall").value_or(false);
  } else {
    record["bootstrap_used"] = false;
  }
  for (const char* k : {"initiated_by_role_id", "initiated_by_role_label", "initiated_by_source"}) {
    if (auto v = ja::nonempty_text(attribution, k)) record[k] = *v;
  }
  return record;
}

// The runner of the job; an error it throws ends the job as "error" with the error as the log's last line.
void run_runner(JobRun& run, jobs::Job& job, const std::string& runner) {
  try {
    // Names that are not listed fall through to the re-verify, so a new kind needs a branch of its
    // own here.
    if (runner == "install") run_install(run);
    else if (runner == "upgrade") run_upgrade(run);
    else if (runner == "repair") run_repair(run);
    else if (runner == "update") run_update(run);
    else if (runner == "rollback") run_manual_rollback(run);
    else run_reverify(run);
    // Reached when the runner returns normally. An exception skips it, so that job ends as "error"
    // even if a cancel had been asked for.
    run.end_if_cancelled();
  } catch (const std::exception& e) {
    std::string err = run.redact(redact::mask_sensitive_str(e.what()));
    // merge holds this end back like any other, replacing one the runner may already have set, and
    // run_job writes it after the result is kept.
    run.merge({{"status", "error"}, {"finished_at", jobs::utc_now_iso()}, {"error", err}});
    auto rec = job.table().get(job.id());
    json log = rec ? ja::member(*rec, "log") : json::array();
    if (!log.is_array()) log = json::array();
    log.push_back("[error] " + err);
    job.replace_log(log);
  }
}

}  // namespace

std::string InstallDoor::hold_target(const Kind& kind, const std::string& host, const std::string& dir) {
  // Host "h" and directory "/opt/app" give "h::/opt/app". A kind that changes nothing gets the
  // empty key, which hold_target and finish both take as "no lock".
  std::string lock_key = kind.changing ? host + "::" + dir : "";
  if (lock_key.empty()) return lock_key;
  std::lock_guard<std::mutex> lock(mu_);
  // The test and the insert happen under one lock, so of two requests for the same target at the
  // same moment one gets the 409.
  if (busy_.count(lock_key)) {
    throw http::HttpError(409, "A remote install job is already running for " + dir + " on " + host + ".");
  }
  busy_.insert(lock_key);
  return lock_key;
}

void InstallDoor::keep_result(jobs::Job& job, const json& end, const std::optional<std::string>& owner) {
  json ended = job.table().get(job.id()).value_or(json::object());
  // The table still shows the status of the running job, so the held-back end is laid over a copy
  // of the record before the snapshot is built from it.
  for (const auto& [k, v] : end.items()) ended[k] = v;
  json snap = build_finished_snapshot(job.id(), ended);
  if (owner) snap["org_id"] = *owner;
  {
    // One shared snapshot serves both the instance-wide slot and the owner's; jobs without an
    // owner use the key "". The lock is released before the history file is written, so readers of
    // the last result do not wait for the disk.
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::make_shared<const json>(snap);
    last_by_owner_[owner.value_or("")] = last_;
  }
  std::string kind = ja::written_text(ended, "session_kind");
  // Upgrades, repairs and re-verifies become the last result but do not enter the history, so they
  // do not push installs and updates out of it.
  if (kind == "install" || kind == "update") {
    try {
      history_.append(snap);
    } catch (const std::exception& e) {
      logger()->error("remote_install history persist failed: {}", e.what());
    }
  }
}

void InstallDoor::run_job(jobs::Job& job, const json& r, const std::string& runner,
                          const std::optional<std::string>& owner) {
  // These three kinds run the install script, whose lines carry the step markers.
  bool markers = runner == "install" || runner == "upgrade" || runner == "update";
  JobRun run(s_, job.table(), job.id(), r, markers);
  run_runner(run, job, runner);
  // The finished result is kept first, then the end is written.
  json end = run.take_end();
  // Without a final status there is no end to keep or write, so the record stays as the runner
  // left it.
  if (end.is_null()) return;
  // The runner's name is compared because a rollback's session kind, "update", would let it into
  // the history.
  if (runner != "rollback") keep_result(job, end, owner);
  job.table().merge(job.id(), end);
}

json InstallDoor::enqueue(const Kind& kind, const json& request, const json& attribution,
                          const tenant::Tenant& tenant) {
  const std::optional<std::string> owner = tenant.owner();  // a caller without an organisation: 401
  const std::string runner = kind.runner;
  // The request is checked before the target is claimed, so one that is refused here takes no
  // lock.
  json r = checked_request(s_.connections, runner, request, tenant);
  std::string lock_key = hold_target(kind, str::trim(ja::written_text(r, "host")), r["install_dir"].get<std::string>());
  std::string id = table_.create(first_record(kind, r, attribution, s_), tenant);
  // The callbacks copy what they need, because this call returns before the job has to be done.
  // `this` is kept as a pointer, so the door has to outlive its jobs. The second callback frees
  // the target.
  s_.jobs.run(
      table_, id, [this, r, runner, owner](jobs::Job& job) { run_job(job, r, runner, owner); },
      [this, id, lock_key, runner, owner] { finish(id, lock_key, runner != "rollback", owner); });
  return {{"status", "started"}, {"job_id", id}};
}

// The job's host and folder are free again. Its result was kept before its end was written (by the
// job's body, in enqueue).
void InstallDoor::finish(const std::string& job_id, const std::string& lock_key, bool keeps_snapshot,
                         const std::optional<std::string>& owner) {
  if (!lock_key.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    busy_.erase(lock_key);
  }
}

json InstallDoor::cancel(const std::string& job_id, const tenant::Tenant& tenant) {
  // A job the tenant may not see is answered like one that does not exist, so the reply does not
  // reveal another organisation's job ids.
  if (!table_.visible(job_id, tenant))
    return {{"success", false}, {"error_code", "job_not_found"}, {"message", "Unknown job"}};
  // A job that has already ended is no error: the answer is a success with `cancelled` false.
  if (!table_.request_cancel(job_id, tenant)) {
    return {{"success", true}, {"cancelled", false}, {"message", "Job is not active"}};
  }
  // This says that the cancel was asked for. The job ends later, when its runner or the session
  // notices the flag.
  return {{"success", true}, {"cancelled", true}};
}

std::optional<json> InstallDoor::progress(const std::string& job_id, const tenant::Tenant& tenant) const {
  return table_.view(job_id, tenant);
}

std::optional<jobs::Entry> InstallDoor::active(const tenant::Tenant& tenant) const {
  return table_.newest_active(tenant);
}

std::optional<json> InstallDoor::last_finished(const tenant::Tenant& tenant) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole instance gets the newest result of any owner. The snapshot is copied while the lock
  // is held, as keep_result may replace the pointer at any time.
  if (tenant.whole_instance()) return last_ ? std::optional<json>(*last_) : std::nullopt;
  // A caller that is neither the whole instance nor an organisation gets nothing, and the lookup
  // below can rely on an organisation id.
  if (!tenant.is_organisation()) return std::nullopt;
  auto it = last_by_owner_.find(tenant.org_id());
  if (it == last_by_owner_.end()) return std::nullopt;
  return *it->second;
}

}  // namespace zom::server_edition
