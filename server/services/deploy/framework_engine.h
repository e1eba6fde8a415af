// The deploy engine for framework apps (a backend in the project's server/zom, a frontend built into
// dist): packs and builds the project here, installs it on the server over the job's one SSH session
// while keeping the app's data, writes its environment, configuration, unit and site, restarts it,
// checks its health and, when asked, puts the previous state back.
//
//   jobs::Job job(table, id);
//   DeployResult r = perform_deploy(job_session, options, &job);
//   if (r.status == "error") ... the job flow marks the record "error" with r.error
//
// It keeps the engine contract (engine.h) and is registered as the app type "zom". Its steps, in
// order: refuse locally, read the local configuration, check the target, pack the backend, prepare the
// frontend, install the code, write the app files (and migrate), start the service, check health,
// clean up, finish. Every step goes through the step log (redacted, on the kFrameworkDeploySteps
// scale, written into the job record). A missing server/zom folder, an invalid environment variable
// name, a failed upload and a missing template are thrown.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "services/deploy/engine.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/mcp_proxy/install.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// The framework engine's progress scale: the record's progress is steps / 32 * 100 (99 at most) until
// the end sets 100; "total" in the record.
inline constexpr int kFrameworkDeploySteps = 32;

// What the engine takes besides the options. Only tests change the health poll's timing.
struct EngineParams {
  std::chrono::milliseconds health_initial_delay{5000};
  std::chrono::milliseconds health_interval{5000};
  int health_attempts = 18;
  // Folder holding the golden core (core/ and ZOM_VERSION.json) laid under every deployed framework
  // folder for the files it lacks; none: folders.golden_core.
  std::optional<std::filesystem::path> golden_core;
  // The deploy templates; none: deploy_kit::templates_dir(env, folders.backend_root).
  std::optional<std::filesystem::path> templates;
  // The settings read at start-up that the engine hands on (the templates folder, the MCP proxy of the
  // agent configuration files); the job flow passes the Services' own (s.env).
  Environment env;
  // The backend's folders (the golden core, the shipped templates, the MCP proxy's script and
  // app-support folder); the job flow passes the Services' own (s.paths).
  Paths folders;
  // Time limit of each local npm run.
  std::chrono::milliseconds npm_limit{std::chrono::minutes(15)};
  // A session of the engine's own is opened through `ssh` (the context's, s.remote) with `session`.
  remote::Executor ssh;
  remote::SessionOptions session;
  // The context's project registry, where the agent configuration files find the project's name;
  // none: they go without.
  projects::Registry* projects = nullptr;
  // The context's launch command of the MCP proxy, written into the agent configuration files; none:
  // computed for this deploy alone.
  mcp_proxy::LaunchCommand* mcp_proxy = nullptr;
  // The context's launcher, which runs the local npm steps (and finds npm on its PATH).
  const ProcessLauncher* launcher = &ProcessLauncher::system();
};

// Runs the whole deploy on the job's session (params.session is not used: the session's owner opens
// it). `job` may be null: the engine then keeps only its own log.
DeployResult perform_deploy(JobSession& remote, const deploy_kit::DeployOptions& options, jobs::Job* job,
                            const EngineParams& params = {});

// The same on a session of its own, opened through params.ssh with params.session when the server is
// first needed.
DeployResult perform_deploy(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                            jobs::Job* job, const EngineParams& params = {});

}  // namespace zom::deploy
