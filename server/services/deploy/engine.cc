/*
 * Turns a deploy's result into JSON and gathers the secret values of its options and SSH login for
 * redaction.
 */
#include "services/deploy/engine.h"

#include "services/remote/secret_hygiene.h"

namespace zom::deploy {

nlohmann::ordered_json DeployResult::to_json() const {
  nlohmann::ordered_json out = {{"status", status}, {"log", log}};
  // Readers can branch on status: health_check_failed exists only with "ok", and error is present
  // otherwise, empty when none was set.
  if (status == "ok") {
    out["health_check_failed"] = health_check_failed;
  } else {
    out["error"] = error.value_or("");
  }
  return out;
}

std::vector<std::string> engine_secrets(const deploy_kit::DeployOptions& options, const remote::SSHCredentials& login) {
  remote::DeploySecretSources sources;
  if (options.env_vars) {
    for (const auto& [key, value] : *options.env_vars) sources.env_vars[key] = value;
  }
  sources.set_auth_secret = options.set_auth_secret;
  sources.ssh_password = login.password;
  sources.ssh_private_key = login.private_key;
  return remote::collect_deploy_secrets(sources);
}

}  // namespace zom::deploy
