// The shell steps of the server edition's remote installer on a target: stop, start and repair the
// compose stack, read the frontend port, open the host firewall, the preflight, the verification's
// probes and the two forms of the inner install command.
//
// Each is a fixed bash script run as `bash -c '<script>' tessaryn <values…>`: the values travel as
// positional parameters, quoted once, so no value can change a script. Every compose call is
//   docker compose --project-directory <install dir> -f install/docker-compose.yml …
// run in the install directory (compose v2 otherwise reads .env beside the compose file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/remote/command.h"

namespace zom::remote::commands {

// The install directory as the scripts take it: trailing "/" removed, "/" when nothing is left.
std::string install_dir_word(const std::string& install_dir);

// Prints "[preflight] Stopped previous compose stack (replace install)." after `down --remove-orphans`,
// a "[preflight:warn] …" line when that failed, or "[preflight] No compose project at install dir;
// skip stop."; always exits 0.
Command stop_compose_stack(const std::string& install_dir);
// `up -d` when the compose file exists, then "[update] compose up -d exit <status>"; always exits 0.
Command start_compose_stack(const std::string& install_dir);
// "[repair] docker compose pull…", pull, "[repair] docker compose up -d…", up -d, "[repair] compose
// commands finished OK"; stops at the first failure.
Command repair_compose_stack(const std::string& install_dir);
// The value of the last TESSARYN_FRONTEND_PORT= line of <install_dir>/.env (nothing without the file).
Command read_frontend_port(const std::string& install_dir);
// ufw allow <port>/tcp, and a reload when the status is active; "UFW not installed; …" without ufw.
Command open_ufw_port(int port);

// The preflight script: PREFLIGHT_FAIL:<code>[:detail] and exit 1 at the first failing check, else
// PREFLIGHT_OK last. `min_kb` is the minimum free disk; without `check_port` no port check runs.
Command install_preflight(const std::string& install_dir, int port, long long min_kb, bool check_port);

// Verification probes (read-only).
Command compose_file_exists(const std::string& install_dir);
Command compose_config_services(const std::string& install_dir);
// Up to `attempts` rounds, `delay_sec` apart: exit 0 once every service has a running container;
// otherwise `ps -a` each round and "COMPOSE_STABILIZE_TIMEOUT after N attempts" with `ps -a` at the end.
Command compose_services_running(const std::string& install_dir, const std::vector<std::string>& services, int attempts,
                                 int delay_sec);
Command compose_service_logs(const std::string& install_dir, const std::string& service, int tail);
// The line printed before the healthy body, so the body is told apart from the reports of failed attempts.
inline constexpr const char* kHealthBodyMarker = "__TESSARYN_HEALTH_BODY__";
// Up to `attempts` GETs of http://127.0.0.1:<port>/health: a healthy 200 prints the marker and the
// first 1200 bytes of the body and exits 0; a failed attempt prints "health_attempt i/N http=<code>"
// and up to 400 bytes of curl's errors. Body and errors go to files in `work_dir` (the job's folder).
Command local_health(int port, int attempts, int delay_sec, int connect_timeout, int max_time,
                     const std::string& work_dir);

// ---- Safe update and rollback ----

// The update's check of an existing install: exit 1 without the install directory, 2 without
// install/docker-compose.yml, 3 without .env or app/; then data/ and app/server/zom/data are made and
// the compose services listed into `work_dir` (the job's folder): "COMPOSE_CONFIG_ERR" with the first
// 5 error lines and exit 5 when that fails, exit 4 for an empty list, else "[update:precheck] Existing
// install, compose, and data paths OK.".
Command update_precheck(const std::string& install_dir, const std::string& work_dir);
// The `version` of the target-local /health (12 s) at the port of .env, else `port_hint`: python3's
// JSON reading when present (nothing for a body that is not JSON), else the last "version" string
// found in the body. The body goes to `work_dir`. Always exits 0.
Command read_server_version(const std::string& install_dir, int port_hint, const std::string& work_dir);

// Rollback archives: <install_dir>/.tessaryn-rollback/tessaryn-code-<YYYYmmddTHHMMSSZ>[-N].tar.gz.
inline constexpr const char* kRollbackFolder = ".tessaryn-rollback";
// Paths of app/ the archives leave out (data, storage, logs, backups, deploy data, dependencies); a
// restore carries them over from the tree it replaces.
const std::vector<std::string>& rollback_excluded_app_paths();
// Makes a code-only archive (app/, install/, .env without the excluded paths) under umask 077 (folder
// 0700, archive 0600 from creation; a taken name gets -N), keeps the newest 5 by modification time and
// prints ROLLBACK_PATH=<absolute path> and ROLLBACK_ISO=<UTC ISO time>; stops at the first failure.
Command create_rollback_archive(const std::string& install_dir);
// Restores an archive: exit 2 (and nothing touched) when it does not exist; then `archive_check` (the
// one archive check, which exits non-zero to refuse); then, before the stack is touched, the archive
// must resolve inside the rollback folder and hold no links or repeated names (exit 3). The stack is
// taken down, the archive extracted into a staging folder inside the install directory, app/, install/
// and .env swapped in by rename with the excluded paths carried over, the old trees put back (and the
// stack started again) on any error; then `up -d --build` and "[update:rollback] Restored app/install
// from snapshot and restarted compose.".
Command restore_rollback_archive(const std::string& install_dir, const std::string& archive,
                                 const Command& archive_check);

// The inner install command. `exports_file`: a 0600 file of `export K='v';` lines (database and
// bootstrap settings) sourced before the script runs, so no secret stands on a command line; empty
// when there is none. Everything the job uploaded is removed when the shell exits.
struct InstallCommandFiles {
  std::string archive;       // upload form: the uploaded source archive
  std::string script;        // upload form: the uploaded install.sh
  std::string exports_file;  // optional
  std::string work_dir;      // download form: where the downloaded script goes
};
Command install_inner_upload(const std::string& install_dir, int port, const InstallCommandFiles& files,
                             bool force_reinstall, bool upgrade);
// The source archive a downloaded install script fetches, exported to it as TESSARYN_SOURCE_URL and
// TESSARYN_SOURCE_SHA256 (the script checks the digest before it unpacks anything). Empty: none.
struct SourceDownload {
  std::string url;     // https
  std::string sha256;  // 64 hexadecimal digits
};
// The download form: curl https only (http only to a loopback host, without redirects), the script's
// SHA-256 logged, "[tessaryn-remote] ERROR: downloaded script is empty (bad URL, 404, or network)." and
// exit 22 for an empty download; with a `source`, its address logged and both values exported.
Command install_inner_download(const std::string& install_dir, int port, const std::string& url,
                               const InstallCommandFiles& files, bool force_reinstall, bool loopback_http,
                               const SourceDownload& source = {});

}  // namespace zom::remote::commands
