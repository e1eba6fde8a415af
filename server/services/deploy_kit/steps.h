// Steps every deploy engine takes on its target (the framework engine, the Node.js engine, the project
// rollback and remote installs): the disk check, the read-only probe, the service user and folders,
// the web-server choice, the job's own remote folder and the check an archive passes before it is
// extracted as root.
//
// Command texts are pure functions (tested as text); the steps run them on the job's one SSH session
// and report through its step log. State-changing commands are never repeated.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/site.h"
#include "services/deploy_kit/step_log.h"
#include "services/remote/command.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy_kit {

// ---- Disk ---------------------------------------------------------------------------------------

// df -P / | tail -1 | awk '{print $5}'
remote::Command disk_use_command();
// The use of the root file system from that output ("87%" -> 87), none when unreadable.
std::optional<int> parse_disk_use(const std::string& output);
// Logs "Checking remote disk space..." and runs the check without sudo: 95 % or more logs
// "CRITICAL: Disk usage at {n}% — aborting to prevent data loss." and answers "Remote disk usage is at
// {n}%. Free space before deploying."; 85 % or more warns; an unreadable answer logs "Disk check failed
// ({error}); continuing.".
struct DiskCheckTexts {
  std::string critical_tail = " — aborting to prevent data loss.";  // after "CRITICAL: Disk usage at {n}%"
  bool report_failed_command = true;  // false: a failed or empty answer passes silently (the Node.js engine)
};
std::optional<std::string> check_disk(remote::Session& ssh, StepLog& log, const DiskCheckTexts& texts = {});

// ---- Read-only probe ----------------------------------------------------------------------------

// What the target says before anything changes on it.
struct TargetProbe {
  std::optional<std::string> packaged_unit;  // /lib/systemd/system/{service}.service (or /usr/lib/...) when present
  std::optional<std::string> persist_owner;  // owner of {persist} when it exists
  std::optional<std::string> logs_owner;     // owner of {logs} when it exists
};
// Prints "packaged_unit=<path>", "persist_owner=<user>", "logs_owner=<user>" lines for what exists;
// reads only, runs without sudo.
remote::Command probe_command(const RemoteLayout& layout);
TargetProbe parse_probe(const std::string& output);
// The refusal for a probe, naming the field, or nothing: a service name of a packaged unit, a {persist}
// or {logs} owned by someone other than {user}.
std::optional<std::string> probe_refusal(const TargetProbe& probe, const RemoteLayout& layout);
// Runs the probe; logs and answers a refusal. An unreadable probe (the command failed) is a refusal too.
std::optional<std::string> probe_target(remote::Session& ssh, StepLog& log, const RemoteLayout& layout);

// ---- Service user and folders -------------------------------------------------------------------

// id -u {user} >/dev/null 2>&1 || useradd --system --home {home} --shell /usr/sbin/nologin {user}
remote::Command ensure_user_command(const std::string& user, const std::string& home);
// mkdir -p {root} {root}/server {web} /var/backups {data} {storage}
remote::Command make_folders_command(const RemoteLayout& layout);
// chown -R {user}:{user} {persist}
remote::Command own_persist_command(const RemoteLayout& layout);
// chown -R {user}:{user} {data}
remote::Command own_data_command(const RemoteLayout& layout);
// The user (required, "Service user setup"), the folders ("Directory creation failed: {error}") and
// the ownership of {persist} (required, "Persistent directory ownership"), with their log lines.
std::optional<std::string> ensure_service_user_and_folders(remote::Session& ssh, StepLog& log,
                                                           const RemoteLayout& layout);

// ---- Web server ---------------------------------------------------------------------------------

// "caddy"/"nginx" (trimmed, any case) from the connection: used as told; else `systemctl is-active
// caddy` decides (Caddy when it exits 0). Logs the choice.
WebServer choose_web_server(remote::Session& ssh, StepLog& log, const std::optional<std::string>& configured);

// ---- The job's remote folder --------------------------------------------------------------------

// mktemp -d /tmp/tessaryn-job.XXXXXXXXXX (as the login user: 0700, theirs, so uploads can go there)
remote::Command make_job_folder_command();
// rm -rf -- {folder}
remote::Command remove_job_folder_command(const std::string& folder);

// A job's own folder on the target for uploads and temporary files, removed (with sudo, since root
// leaves files there) when the object goes, whatever happened.
class RemoteJobFolder {
 public:
  // Makes the folder. Throws std::runtime_error when mktemp fails. `sudo_password`: the one sudo asks
  // for when it removes what a root step left there (none: the login's password); the login's own files go without
  // sudo.
  explicit RemoteJobFolder(remote::Session& ssh);
  RemoteJobFolder(remote::Session& ssh, std::optional<std::string> sudo_password);
  ~RemoteJobFolder();
  RemoteJobFolder(const RemoteJobFolder&) = delete;
  RemoteJobFolder& operator=(const RemoteJobFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Removes the folder now (best effort); later calls do nothing.
  void remove();

 private:
  remote::Session& ssh_;
  std::optional<std::string> sudo_password_;
  std::string path_;
  bool removed_ = false;
};

// ---- Archives extracted as root -----------------------------------------------------------------

// chown 0:0 and chmod 0600 an uploaded file, so that only root can change it before it is checked and
// extracted.
remote::Command take_upload_command(const std::string& file);

// The check an archive passes before `tar -x … -C {dest}` runs as root: the archive is a regular
// file (not a link) owned by root; gzip tar that lists cleanly; every member is a folder, a file or a
// symbolic link (no hard links, devices or pipes), has no "." or ".." component, is not below a link of
// the same archive, and lands at or below one of `allowed` (absolute folders, compared by whole
// components); with `check_parents`, every folder a member lands in resolves to itself (no link on the
// way, `readlink -m`). Failure: exit 1 with "Archive check failed: <why>" on standard output.
// archive_checks is the ; list (for a subshell: `( checks ) && …`); check_archive_command is the same
// text as one script (grouped on lines of its own when chained).
remote::Command archive_checks(const std::string& archive, const std::string& dest,
                               const std::vector<std::string>& allowed, bool check_parents);
remote::Command check_archive_command(const std::string& archive, const std::string& dest,
                                      const std::vector<std::string>& allowed, bool check_parents);

// The check, then `tar -xzf {archive} -C {dest}` (with --no-same-owner when `keep_owners` is false).
remote::Command checked_extract_command(const std::string& archive, const std::string& dest,
                                        const std::vector<std::string>& allowed, bool keep_owners);

// ---- Backups ------------------------------------------------------------------------------------

// Claims a free name for a new root-only file (0600) and prints it: {stem}{ext} when free, else
// {stem}-1{ext}, {stem}-2{ext}, ... (the folder must exist). A taken name is never overwritten.
remote::Command claim_file_command(const std::string& stem, const std::string& ext);

}  // namespace zom::deploy_kit
