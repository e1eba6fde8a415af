// The contract every deploy engine keeps (the framework engine, the Node.js engine, the engines of
// project plugins), so that the job flow calls them all one way: it looks the engine up in the
// app-type registry by the detected app id and calls it with the job's SSH session, the options and
// the job record.
//
//   DeployFunction engine = s.app_types.get_deploy_function(app.id);
//   DeployResult r = engine({.remote = job_session, .options = options, .job = &job, .env = s.env});
//   if (r.status == "error") ... the job flow marks the record "error" with r.error
//
// An engine reaches the server only through `remote` (JobSession::get opens the job's one session on
// first use), so local refusals leave the server untouched and the steps after the engine (history,
// version files) run on the same login. It reports through the step log into `job` on its own
// progress scale, writes "in_progress" while it runs and "completed" at the end, never "error":
// handled failures are returned; a failure to reach the server and a failed upload are thrown (the
// job runner records them).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "services/deploy/job_session.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/deploy_kit/step_log.h"
#include "services/jobs/registry.h"
#include "services/mcp_proxy/install.h"
#include "services/projects/registry.h"

namespace zom::deploy {

// What every engine answers.
struct DeployResult {
  std::string status;  // "ok" or "error"
  std::vector<std::string> log;
  std::optional<std::string> error;  // with "error"
  bool health_check_failed = false;  // with "ok"
  // With "ok": the scheme of the site the engine wrote ("http" for an HTTP-only site), when it wrote one.
  std::optional<std::string> site_scheme;

  // {status, log, health_check_failed} or {status, log, error}
  nlohmann::ordered_json to_json() const;
};

// What an engine is given for one deploy.
struct EngineArgs {
  JobSession& remote;                             // the job's SSH session, opened on first use
  const deploy_kit::DeployOptions& options;       // checked by the engine before any remote command
  jobs::Job* job = nullptr;                       // null: the engine keeps only its own log
  const Environment& env;                         // the settings read at start-up (s.env)
  const Paths& folders;                           // the backend's folders (s.paths)
  projects::Registry* projects = nullptr;         // the context's project registry (s.projects); null: none
  mcp_proxy::LaunchCommand* mcp_proxy = nullptr;  // the context's MCP proxy command (s.mcp_proxy)
  const ProcessLauncher* launcher = nullptr;      // the context's launcher (s.launcher); null: the machine's
};

// An engine as the registry holds it.
using DeployFunction = std::function<DeployResult(const EngineArgs&)>;

// ---- What the built-in engines share --------------------------------------------------------------

// The secrets an engine masks in every line and error: the options' environment values and auth
// secret, the login's password and private key (remote::collect_deploy_secrets).
std::vector<std::string> engine_secrets(const deploy_kit::DeployOptions& options, const remote::SSHCredentials& login);

// A named step of an engine: the deploy's error (already logged), or nothing to go on.
template <class Engine>
using EngineStep = std::optional<std::string> (Engine::*)();

// Runs the steps in order; the first error ends the deploy: the error result with the log's lines and
// the error redacted. Nothing when every step passed.
template <class Engine>
std::optional<DeployResult> run_engine_steps(Engine& engine, const deploy_kit::StepLog& log,
                                             const std::vector<EngineStep<Engine>>& steps) {
  for (EngineStep<Engine> step : steps) {
    if (std::optional<std::string> error = (engine.*step)()) {
      return DeployResult{"error", log.lines(), log.redact(*error), false};
    }
  }
  return std::nullopt;
}

}  // namespace zom::deploy
