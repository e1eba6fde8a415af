// The remote code install of a framework deploy (its "install the code" step): uploads, stop and checkpoint, the full
// pre-deploy backup, the project rollback snapshot, the backend code swap that keeps the app's data,
// the golden-core overlay, the persistent data layout, the virtual environment and the web root; in
// remote-build mode the backend is copied from the server's own project folder instead.
//
// Temporary files live in the job's remote folder; the preserve folder is made with mktemp under
// /var/backups (root 0700) and kept, with its path logged, when the restore fails. Backups and
// snapshots are root 0600 and a taken name gets "-N"; a snapshot's name carries the version the server
// named in {root}/VERSION before the deploy (deploy_kit::snapshot_stem).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/deploy/engine_run.h"

namespace zom::deploy {

// One entry of the preserve list.
struct PreserveItem {
  enum class Kind { kFolder, kPattern, kFile };
  Kind kind;
  std::string text;  // as listed ("uploads/", "*.db", "settings.json")
  std::string name;  // the folder without its trailing "/", the pattern, the file
};

// The option's items (trimmed, empty ones skipped) followed by the defaults they lack: storage/ and
// *.db, plus *.db-wal and *.db-shm in remote-build mode.
std::vector<PreserveItem> preserve_list(const std::optional<std::vector<std::string>>& option, bool remote_build);

// ---- Commands (all run with sudo) --------------------------------------------------------------

remote::Command stop_service_command(const std::string& service);
// A gzip tar of those of `folders` that exist (named relative to "/"), or of nothing; then `test -s`.
remote::Command backup_folders_command(const std::string& archive, const std::vector<std::string>& folders);
// {root}/.tessaryn-rollbacks, root 0700.
remote::Command snapshot_folder_command(const deploy_kit::RemoteLayout& layout);
// Keeps the five newest tessaryn-code-*.tar.gz.
remote::Command prune_snapshots_command(const deploy_kit::RemoteLayout& layout);
// mktemp -d /var/backups/zom_preserve.XXXXXXXXXX (root 0700)
remote::Command make_preserve_folder_command();
// Moves the preserved items out of {zom_dir} into `preserve` (each folder backed up first to its own
// /var/backups/zom_<name>_{ts}.tgz).
remote::Command preserve_command(const std::vector<PreserveItem>& items, const deploy_kit::RemoteLayout& layout,
                                 const std::string& preserve, const std::string& ts);
// rm -rf {zom_dir}, extract the upload into {root}/server (no owners), and find the framework folder
// when the archive's top folder is server/zom or a deeper zom.
remote::Command extract_backend_command(const deploy_kit::RemoteLayout& layout, const std::string& archive);
// The full backup unpacked over the failed deploy: {zom_dir} removed, the data folder and (with `web`)
// the web root emptied, then the backup extracted at "/" (its exit status is tar's): what the failed
// deploy added there goes too. Checked first with check_archive_command.
remote::Command unpack_full_backup_command(const deploy_kit::RemoteLayout& layout, const std::string& full_backup,
                                           bool web);

// How putting the full backup back went (restore_full_backup).
struct FullRestore {
  std::vector<std::string> restored;       // what was put back: "backend (<folder>)", "data folder (...)", ...
  std::optional<std::string> failed_step;  // the step that failed, none when every step passed
  std::string reason;                      // why it failed
  bool ok() const { return !failed_step; }
  // "restored backend (…), data folder (…) and web root (…)" or "failed at <step>: <reason>".
  std::string summary() const;
};
// The automatic rollback of a failed deploy, each step checked and logged: the database copy of the
// migrations (when they ran), the archive check, the unpack of backend, data folder and (when the
// backup holds it) web root with its VERSION, the service restart, and the restored service's health.
FullRestore restore_full_backup(EngineRun& run);

// A rollback snapshot of what the server holds now (web root and framework folder), named with the
// version {root}/VERSION names: every deploy and every revert takes one before it replaces anything,
// so the state it replaced can be put back. Answers the failure (logged), none when it was taken.
std::optional<std::string> take_code_snapshot(remote::Session& ssh, deploy_kit::StepLog& log,
                                              const deploy_kit::RemoteLayout& layout);

// test -d {zom_dir}/data: the upload uses the clean-slate layout.
remote::Command has_data_folder_command(const deploy_kit::RemoteLayout& layout);
remote::Command clean_slate_command(const deploy_kit::RemoteLayout& layout);
remote::Command legacy_layout_command(const deploy_kit::RemoteLayout& layout);
// Puts the preserved items back, then removes `preserve` (kept when a step fails).
remote::Command restore_command(const std::vector<PreserveItem>& items, const deploy_kit::RemoteLayout& layout,
                                const std::string& preserve);
remote::Command venv_command(const deploy_kit::RemoteLayout& layout);
// {logs} and {etc}, the service user owning {root} (but not its rollback snapshots) and {logs}.
remote::Command service_dirs_command(const deploy_kit::RemoteLayout& layout);
// The web root and what it holds readable by the web server: folders 0755, files 0644.
remote::Command web_modes_command(const std::string& web);
// Unpacks the frontend upload in the job folder, keeps the old web root in /var/backups/{web name}/
// and fills the web root with dist (then the modes above).
remote::Command frontend_deploy_command(const deploy_kit::RemoteLayout& layout, const std::string& archive,
                                        const std::string& job_dir);
// The golden-core upload checked, then laid under {zom_dir} without replacing a file, then removed.
remote::Command core_overlay_command(const deploy_kit::RemoteLayout& layout, const std::string& archive);

// Remote-build mode (the project is a folder of the server):
// the same from the server's own {project}/dist;
remote::Command remote_frontend_command(const deploy_kit::RemoteLayout& layout, const std::string& project);
// the preserved items moved out without backups (anything of a folder item's name);
remote::Command remote_preserve_command(const std::vector<PreserveItem>& items, const deploy_kit::RemoteLayout& layout,
                                        const std::string& preserve);
// {zom_dir} replaced by a copy of {project}/server/zom;
remote::Command copy_project_backend_command(const deploy_kit::RemoteLayout& layout, const std::string& project);
// {project} and {project}/server opened for the service user to pass through (failure ignored);
remote::Command open_project_folders_command(const std::string& project);
// the project's own scripts/setup_venv.sh when it has one (it knows what the app needs and works
// offline), else a venv with the requirements from the package index;
remote::Command remote_venv_command(const deploy_kit::RemoteLayout& layout);
// the preserved items copied back as they were, then `preserve` removed.
remote::Command remote_restore_command(const std::vector<PreserveItem>& items, const deploy_kit::RemoteLayout& layout,
                                       const std::string& preserve);

// ---- The step -----------------------------------------------------------------------------------

// What the pack-backend and prepare-frontend steps made on this machine.
struct LocalArchives {
  std::optional<std::filesystem::path> backend;   // zom_bundle.tar.gz or the provided archive_path
  std::optional<std::filesystem::path> frontend;  // frontend_dist.tar.gz
};

// Runs the step. Nothing on success, else the deploy's error (logged). Throws remote::SshError when an
// upload fails.
std::optional<std::string> install_code(EngineRun& run, const LocalArchives& archives);

// Packs the golden core and lays it under {zom_dir}, adding only missing files; logs a warning and goes
// on when anything fails or there is no core.
void apply_core_overlay(EngineRun& run);

}  // namespace zom::deploy
