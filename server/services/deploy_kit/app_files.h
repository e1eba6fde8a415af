// The three files through which a deployed framework app is configured and run: the environment
// file {etc}/zom.env (merged with the one on the server, so values set there by hand survive), the
// framework configuration {zom_dir}/config.yaml (generated whole), and the systemd unit
// /etc/systemd/system/{service}.service (rendered from deploy_templates/systemd.service.j2).
//
// The merge and the texts are pure functions; write_app_files is the deploy step that reads the
// server's files, writes all three and reloads systemd. Also here: the values read from a project's
// local config.yaml and the SQLite address rules both the files and the migrations use.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/deploy_kit/deploy_options.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/site.h"
#include "services/deploy_kit/step_log.h"
#include "services/remote/command.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy_kit {

// ---- The project's local configuration ----------------------------------------------------------

// Values read from <project>/server/zom/config.yaml.
struct LocalConfig {
  std::optional<std::string> database_uri;  // database.uri when it is text
  std::string database_engine = "sqlite";   // "postgresql", "mysql" or "sqlite", from the address prefix
  std::string db_filename = "zom.db";       // last component of an sqlite:/// address
  std::optional<std::string> api_key;       // `key` of the first auth.api_keys entry when it is a map
  std::optional<std::string> secret_key;    // auth.secret_key trimmed; blank or a placeholder is absent
  std::optional<std::string> timezone;      // platform.timezone trimmed, when not empty
};
// Parses the text of a config.yaml. Throws std::runtime_error on a YAML error.
LocalConfig parse_local_config(const std::string& yaml_text);
// "postgresql" / "mysql" / "sqlite" from an address prefix (none or anything else: "sqlite").
std::string database_engine_of(const std::optional<std::string>& uri);

// ---- SQLite addresses ---------------------------------------------------------------------------

// "sqlite:///" + a path that is not empty, does not start with "/" and is not ":memory:".
bool is_relative_sqlite_uri(const std::string& uri);
// A relative address moved into `data_dir`: sqlite:///./data/app.db?x=1 with /var/lib/shop/data ->
// sqlite:////var/lib/shop/data/app.db?x=1. Anything else is returned unchanged.
std::string normalize_sqlite_uri(const std::string& uri, const std::string& data_dir);
// The file of an "sqlite:///" address whose path starts with "/", else none.
std::optional<std::string> sqlite_uri_path(const std::string& uri);

// ---- zom.env ------------------------------------------------------------------------------------

// An env file's entries in their line order.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// What the environment merge reads.
struct EnvInputs {
  const DeployOptions& options;
  const RemoteLayout& layout;
  std::string route_prefix;                  // effective_route_prefix
  LocalConfig local;                         // the project's local configuration (defaults when none)
  std::optional<std::string> existing;       // text of the server's zom.env; none or empty: no file
  std::optional<std::string> server_config;  // text of the server's {zom_dir}/config.yaml, if any
  std::string new_secret;                    // used when no secret is found anywhere; empty: 64 random characters
};

// The merged environment.
struct EnvMerge {
  std::vector<std::string> messages;  // step lines, in order
  std::optional<std::string> error;   // the environment's database guard refused (logged in messages)
  EnvEntries entries;                 // in the file's line order
  std::string timezone;               // the resolved timezone
  std::string auth_secret;            // the settled ZOM_AUTH_SECRET_KEY
  std::string database_uri;           // ZOM_DATABASE_URI of the file
};
// Merges the existing file with the deploy's values (Part of the deploy step, no I/O). Throws
// std::invalid_argument "Invalid environment variable name: {key}" for a custom key outside
// [A-Za-z_][A-Za-z0-9_]* (validate_deploy_options refuses it earlier).
EnvMerge merge_env(const EnvInputs& in);
// "# Managed by ZOM Deploy", then KEY='value' lines, then a final newline.
std::string env_file_text(const EnvEntries& entries);

// ---- config.yaml --------------------------------------------------------------------------------

struct ConfigValues {
  std::string namespace_name;
  std::string timezone;
  std::string database_type;                // plain: sqlite, postgresql or mysql
  std::optional<std::string> database_uri;  // the effective address
  std::string secret_key;
  int port = 0;
  std::vector<std::string> cors_origins;  // "https://{domain}", then "https://{alias}" each
};
// The values of the generated configuration from the merged environment. `error` is the guard's
// refusal of a relative SQLite address left in the configuration (the messages hold its log line).
struct ConfigPlan {
  ConfigValues values;
  std::vector<std::string> messages;
  std::optional<std::string> error;
};
ConfigPlan plan_config(const EnvMerge& env, const EnvInputs& in);
// The YAML text (yaml-cpp emitter, two-space indentation).
std::string config_yaml_text(const ConfigValues& values);

// The config.yaml a scaffold writes into a new framework folder (same emitter settings): platform,
// database with its sqlite block, auth with a fresh secret, roles, server and cors, in this order.
struct ScaffoldConfig {
  std::string project_name;
  std::string timezone = "UTC";
  std::string db_name;     // the file is data/{db_name}.db
  std::string secret_key;  // 64 hexadecimal characters, made for this file alone
  int port = 8000;
};
std::string scaffold_config_yaml_text(const ScaffoldConfig& values);

// ---- The service unit ---------------------------------------------------------------------------

// The unit rendered from systemd.service.j2: ExecStart={zom_dir}/.venv/bin/python3 {zom_dir}/main.py
// --host 127.0.0.1 --port {port}, WorkingDirectory={zom_dir}, User={user},
// EnvironmentFile={etc}/zom.env, Environment= lines for ZOM_APP_NAMESPACE and ZOM_APP_ROUTE_PREFIX.
// Throws std::runtime_error when the template is missing.
//
// What the unit's server looks like in a listener line (`ss -ltnp`, the app-port check): the unit
// starts the language runtime (python3) on main.py, and the app may serve through one of the ASGI
// servers. Matched ignoring case; the runtime counts only beside 127.0.0.1, where the unit binds it.
inline constexpr std::array<std::string_view, 3> kAppServerPrograms = {"uvicorn", "gunicorn", "hypercorn"};
inline constexpr std::string_view kAppServerRuntime = "python";
std::string render_unit(const DeployOptions& options, const RemoteLayout& layout, const std::string& route_prefix,
                        const std::string& timezone, const std::filesystem::path& templates);

// Uploads the unit into the job folder and runs the required command (label "Systemd unit install")
// that installs it as /etc/systemd/system/{service}.service (0644) and runs `systemctl daemon-reload`.
// Shared with the Node.js engine. Throws remote::SshError when the upload fails.
std::optional<std::string> install_systemd_unit(remote::Session& ssh, StepLog& log, const std::string& service,
                                                const std::string& unit_text, const std::string& job_dir);

// ---- The deploy step ----------------------------------------------------------------------------

struct AppFilesJob {
  const DeployOptions& options;
  const RemoteLayout& layout;
  std::string route_prefix;  // effective_route_prefix
  LocalConfig local;
  std::string job_dir;              // the job's remote temporary folder
  std::filesystem::path templates;  // the deploy templates (templates_dir)
};

struct AppFilesResult {
  std::optional<std::string> error;  // set: the deploy ends with it (already logged)
  std::string database_uri;          // the effective address (the open-file check compares against it)
  std::string timezone;
  std::string auth_secret;  // the settled secret, also added to the log's known secrets
};

// Creates {etc}, merges and installs zom.env (root 0600), writes config.yaml ({user} 0640) and the
// unit, then `systemctl daemon-reload`. Both file installs and the unit install are required
// commands. The settled ZOM_AUTH_SECRET_KEY joins the log's known secrets before anything is logged
// after it. Throws for an invalid custom variable name, a failed upload or a missing template.
AppFilesResult write_app_files(remote::Session& ssh, StepLog& log, const AppFilesJob& job);

}  // namespace zom::deploy_kit
