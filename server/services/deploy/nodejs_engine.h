// The deploy engine for Node.js apps (a project folder with package.json and without server/zom):
// packs the sources, replaces the application folder on the server while the app's data stays in
// /var/lib/<slug>/data, installs the dependencies and builds as the service user, writes the
// environment file, the systemd unit that runs `npm run start` and a Caddy or Nginx site, runs the
// migrations, restarts the service and checks that it answers.
//
//   jobs::Job job(table, id);
//   DeployResult r = perform_nodejs_deploy(job_session, options, &job);
//
// It keeps the engine contract (engine.h) and is registered as the app type "nodejs". Its steps, in
// order: refuse locally, prepare the target (disk, user, folders), upload the code, swap the code,
// install the dependencies (and build), write the unit and site, migrate, start the service, check
// health, finish; on the job's one SSH session, logged through the step log on the kNodeDeploySteps
// scale (progress stays at 99 until the end sets 100 and "completed"). There is no automatic
// rollback: once the service is stopped, a failure leaves it stopped and the log says so. Every value
// is checked before the first remote command; files for the target travel through the job's own
// `mktemp -d` folder. Handled failures are returned; a failed upload throws (the job runner records it).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/archive/folder_archive.h"
#include "services/deploy/engine.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// The Node.js engine's progress scale: the record's progress is steps / 20 * 100 (99 at most) until
// the end sets 100; "total" in the record.
inline constexpr int kNodeDeploySteps = 20;

struct NodeEngineParams {
  // Each of the health check's two fixed waits (before the first attempt and before the retry).
  std::chrono::milliseconds health_wait{5000};
  // A session of the engine's own is opened through `ssh` (the context's, s.remote) with `session`.
  remote::Executor ssh;
  remote::SessionOptions session;
  // Where the bundle is packed before it is uploaded: the context's temporary folder (s.paths.temp).
  std::filesystem::path temp;
};

// Where the app lives on its server.
struct NodeLayout {
  std::string root;      // remote_app_root without a trailing "/"
  std::string slug;      // last component of root, "nodejs_app" when empty
  std::string service;   // service_name, else "node-" + slug
  std::string user;      // service_user, else "www-data"
  int port = 0;          // zom_port
  std::string persist;   // /var/lib/{slug}
  std::string data;      // {persist}/data
  std::string env_file;  // /etc/{slug}/node.env
  std::string upstream;  // slug with every character but [A-Za-z0-9_] as "_" (Nginx upstream name)
};
NodeLayout make_node_layout(const deploy_kit::DeployOptions& options);

// Every local check of the options (the Node.js engine's fields), first refusal wins, naming the
// field: the application root (the one path-safety rule; neither equal to, inside nor above the
// persistent root), slug, service name, service user, port, domain and aliases (an empty host list is
// refused), custom routes, CSP sources and env values (no control characters).
std::optional<std::string> validate_nodejs_options(const deploy_kit::DeployOptions& options);

// The archive's exclusions: top-level .git, .venv, .DS_Store, __pycache__, node_modules; anything
// ending in .db, .db-shm, .db-wal, .db-journal; any path holding "__pycache__".
archive::Exclusions nodejs_archive_exclusions();

// The project's variables as the environment file: one remote::format_env_assignment line each, names
// with every character but [A-Za-z0-9_] as "_" (blank keys skipped). Empty: no variables.
std::string nodejs_env_file_text(const std::map<std::string, std::string>& env_vars);

// The unit text, line for line (EnvironmentFile= only with variables).
std::string nodejs_unit_text(const NodeLayout& layout, bool with_env_file);

// The Firebase auth domain: the option (trimmed), else authDomain of firebase-applet-config.json in the
// project folder; none when absent, unreadable or not a plain host name.
std::optional<std::string> resolve_firebase_auth_domain(const deploy_kit::DeployOptions& options);

// The Caddy site (tab-indented, ends with a newline) and the Nginx site.
std::string nodejs_caddy_site(const deploy_kit::DeployOptions& options, const NodeLayout& layout,
                              const std::optional<std::string>& firebase_domain);
std::string nodejs_nginx_site(const deploy_kit::DeployOptions& options, const NodeLayout& layout);

// The whole deploy on the job's session (params.session is not used: the session's owner opens it).
// `job` may be null: the engine then keeps only its own log.
DeployResult perform_nodejs_deploy(JobSession& remote, const deploy_kit::DeployOptions& options, jobs::Job* job,
                                   const NodeEngineParams& params = {});

// The same on a session of its own, opened through params.ssh with params.session when the server is
// first needed.
DeployResult perform_nodejs_deploy(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                                   jobs::Job* job, const NodeEngineParams& params = {});

}  // namespace zom::deploy
