// The deploy engine for framework apps (a backend in the project's server/zom, a frontend built into
// dist): packs and builds the project here, installs it on the server over one SSH session while
// keeping the app's data, writes its environment, configuration, unit and site, restarts it, checks
// its health and, when asked, puts the previous state back.
//
//   jobs::Job job(table, id);
//   FrameworkDeployResult r = perform_deploy(creds, options, &job);
//   if (r.status == "error") ... the job flow marks the record "error" with r.error
//
// Every step goes through the step log (redacted, on the 32-step scale, written into the job record);
// the engine writes "in_progress" while it runs and "completed" at the end, never "error". Handled
// failures are returned; a missing server/zom folder, an invalid environment variable name, a failed
// upload and a missing template are thrown.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/deploy_kit/deploy_options.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// What the engine takes besides the options. Only tests change the health poll's timing.
struct EngineParams {
  std::chrono::milliseconds health_initial_delay{5000};
  std::chrono::milliseconds health_interval{5000};
  int health_attempts = 18;
  // Folder holding the golden core (core/ and ZOM_VERSION.json) laid under every deployed framework
  // folder for the files it lacks; none: the backend's root folder.
  std::optional<std::filesystem::path> golden_core;
  // The deploy templates; none: deploy_kit::templates_dir().
  std::optional<std::filesystem::path> templates;
  // Time limit of each local npm run.
  std::chrono::milliseconds npm_limit{std::chrono::minutes(15)};
  remote::SessionOptions session;
};

struct FrameworkDeployResult {
  std::string status;  // "ok" or "error"
  std::vector<std::string> log;
  std::optional<std::string> error;  // with "error"
  bool health_check_failed = false;  // with "ok"

  // {status, log, health_check_failed} or {status, log, error}
  nlohmann::ordered_json to_json() const;
};

// Runs the whole deploy. `job` may be null: the engine then keeps only its own log.
FrameworkDeployResult perform_deploy(const remote::SSHCredentials& creds, const deploy_kit::DeployOptions& options,
                                     jobs::Job* job, const EngineParams& params = {});

}  // namespace zom::deploy
