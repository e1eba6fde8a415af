// The context handed to every feature module: the backend's shared mechanisms, passed explicitly.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "auth/auth_manager.h"
#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "base/environment.h"
#include "base/version.h"
#include "db/main_database.h"
#include "http/bulk_gate.h"
#include "services/agent_tools/roles.h"
#include "services/deploy/app_types.h"
#include "services/deploy/door.h"
#include "services/deploy/target_lock.h"
#include "services/events/event_bus.h"
#include "services/events/event_stream.h"
#include "services/file_locks.h"
#include "services/git/git.h"
#include "services/host.h"
#include "services/jobs/registry.h"
#include "services/knowledge/locks.h"
#include "services/local_routes.h"
#include "services/mcp_proxy/install.h"
#include "services/projects/registry.h"
#include "services/reconcile/door.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"
#include "services/roots/allowed_roots.h"
#include "services/server_edition/install_jobs.h"
#include "services/server_edition/sqlite_reader.h"
#include "services/storage/user_database_manager.h"
#include "services/vek/status.h"

namespace zom {

// One per process, made at start-up before any route is built, and alive until the program ends.
// Handlers capture it by reference; nothing in it is a process-wide setter.
class Services {
 public:
  // `environment`: the settings from the environment, read when the context is made unless given.
  // `command_line_port`: --port N of the program, which wins over every other port setting.
  explicit Services(nlohmann::ordered_json settled_config, Environment environment = read_environment(),
                    std::optional<int> command_line_port = std::nullopt);
  // With an event bus of the caller's (tests that watch what is published), and with their clocks,
  // folders, launcher and SSH settings too.
  Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Environment environment = read_environment());
  Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Host host,
           Environment environment = read_environment());
  // With the clocks, folders, launcher and SSH settings of the caller's (tests that move time, own
  // their folders, or run two contexts side by side), and the program's own start-up, which resolves
  // the folders once.
  Services(nlohmann::ordered_json settled_config, Host host, Environment environment = read_environment(),
           std::optional<int> command_line_port = std::nullopt);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The settled configuration (config.yaml with the database section decided at start-up).
  const nlohmann::ordered_json config;
  // The wall and monotonic clocks every feature and service reads time from.
  const Clock& clock;
  // The folders, resolved once when the context is made.
  const Paths paths;
  // The launcher of child processes: every child the context starts, and every program it looks up
  // before starting it, goes through it (the environment they start from, its PATH).
  const ProcessLauncher& launcher;
  // The key source of the stored secrets (services/host.h): every seal and open goes through it
  // (`s.keyring.encrypt_secret(text)`, `s.keyring.decrypt_secret(envelope)`).
  const lockwyn::Keyring keyring;
  // The saved SSH connections in this context's deploy-data folder, sealed and opened with its keyring
  // (services/remote/connections.h): `s.connections.record(id, tenant)`, `s.connections.load_for_api(tenant)`.
  const remote::SavedConnections connections{paths.deploy_data, keyring};
  // The one holder of the main database adapter: 503 "Database not initialized" until start-up opens it.
  db::MainDatabase database;
  // The settings from the environment, read once at start-up.
  const Environment env;
  // Git's runner (services/git/git.h): the allowed project roots of these settings and this home
  // folder, the context's launcher and temporary folder. Every git and lsof run goes through it:
  // `git::run_git(s.git, root, args)`, `git::get_git_info(s.git, folder)`.
  const git::Runner git{{env, paths.home}, launcher, paths.temp};
  // Local or self-host, from the settings file (read once, renewed by `instance_mode.write`), else the
  // environment; start-up tells it the address it listens on.
  auth::InstanceMode instance_mode{env};
  // The running product's version and build id (TESSARYN_APP_VERSION and TESSARYN_BUILD_ID, else the
  // version files and BUILD_INFO.json beside the backend).
  const version::ProductVersion product{env.app_version, env.build_id, paths.backend_root, paths.config_file};
  // The sign-in authority (signing secret, sign-in tokens, configuration keys, role table), made on
  // first use: `s.auth_manager.get()`.
  auth::LazyAuthManager auth_manager;
  // Every user's stored files (`s.storage.files()`) and per-user databases (`s.storage.user_databases()`);
  // the addresses of private files are signed under this context's sign-in secret (`s.storage.signer()`).
  storage::Storage storage;
  // The project registry in this context's deploy-data folder, its lock and last reading
  // (services/projects/registry.h): `projects::load_projects(s.projects, tenant)`.
  projects::Registry projects{paths.deploy_data, keyring, paths.home};
  // The local knowledge node as this context knows it: its health cache, the node process it spawned,
  // the start lock and the hooks run when it comes up (services/vek/status.h, supervise.h).
  vek::Node vek{env, paths, launcher};
  // The locks of the knowledge writers (chunk numbering, note attachments).
  knowledge::Locks knowledge_locks;
  // The agent roles file's lock and last reading (agent_tools::RoleStore(s)).
  agent_tools::RoleFile agent_roles;
  // The launch command of the MCP proxy that agent configuration files name, computed once
  // (services/mcp_proxy/install.h).
  mcp_proxy::LaunchCommand mcp_proxy{launcher};
  // The application types deploys detect and their engines: the built-ins, and the project plugins'
  // once the deploy routes are added (services/deploy/app_types.h).
  deploy::AppTypes app_types;

 private:
  Services(nlohmann::ordered_json settled_config, Host host, Environment environment,
           std::optional<int> command_line_port, events::EventBus* bus);

  std::unique_ptr<events::EventBus> own_bus_;  // the context's own bus, unless the caller hands in one

 public:
  // Who calls, against the main database, and the permission guards.
  auth::Authenticator auth{database, auth_manager, instance_mode};
  // In-process publish/subscribe.
  events::EventBus& events;
  // One lock per state file for its read-change-write steps (s.file_locks.of(path)), shared by every
  // writer of the file in this context.
  FileLocks file_locks;
  // The places of bulk work (imports and exports of whole data sets, http::bulk): start-up sizes them
  // from the worker pool.
  http::BulkGate bulk_places;
  // The places of the server-sent event streams (/api/events/stream): start-up sizes them from the
  // worker pool, shutdown stops them.
  events::StreamPlaces event_streams;
  // Remote execution over SSH: `auto ssh = s.remote.open(credentials);` gives one connection for a
  // job's commands and uploads, closed when `ssh` goes; `s.remote.run(credentials, command)` one
  // command. Every session takes the context's SSH settings (`s.remote.settings()`: the Host's).
  remote::Executor remote;
  // The folders of this machine the administration console may browse, and inside which a self-hosted
  // instance's project folders lie (services/roots/allowed_roots.h); start-up configures them.
  roots::AllowedRoots allowed_roots;
  // One deploy or rollback at a time per server and application root (services/deploy/target_lock.h).
  // Made before `jobs`, so it outlives the end step of every job the registry still runs at teardown.
  deploy::TargetLocks deploy_targets;
  // Long operations: named job tables (deploy_progress, ...) and the runner of their threads.
  jobs::Registry jobs;
  // Deploys for every feature: start one, diagnostics, the next version, the deploy job records.
  deploy::Door deploy{*this};
  // Remote installs of the server edition: install, upgrade, repair, re-verify, cancel, the jobs and
  // their history (the install_progress table, services/server_edition/install_jobs.h).
  server_edition::InstallDoor remote_install{*this};
  // Server reconcile: runs as jobs (reconcile_jobs) or in process, and the reconcile history
  // (services/reconcile/door.h).
  reconcile::Door reconcile{*this};
  // One read-only SELECT against a SQLite file on a saved server (services/server_edition/sqlite_reader.h).
  server_edition::SqliteReader server_sqlite{remote, connections};
  // The backend's own port: --port N, else TESSARYN_BACKEND_PORT, else server.port, else 8000
  // (settle_backend_port), decided when the context is made; start-up puts the bound port here once
  // it listens (the same one unless the setting was 0).
  std::atomic<int> listen_port{0};
  // The backend's own routes, called in process with a caller's credentials (`s.routes.call({...})`);
  // start-up attaches the application once its route table is built.
  LocalRoutes routes;
};

}  // namespace zom
