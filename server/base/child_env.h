// The backend's own secrets among the environment variables, so that children the backend starts
// (builds, scripts, tools) never inherit them: pass the result as `process::SpawnSpec::drop_env`.
#pragma once

#include <string>
#include <vector>

namespace zom::child_env {

// True for a variable name that holds a backend secret: the secrets key, the sign-in secret, the
// bootstrap password, SMTP credentials, database addresses and passwords, cloud and model API tokens,
// and any TESSARYN_/ZOM_/SMTP_ name that carries SECRET, PASSWORD, PASSWD, TOKEN or PRIVATE_KEY.
bool is_backend_secret_name(const std::string& name);

// The names of this process's environment for which is_backend_secret_name holds, sorted.
std::vector<std::string> backend_secret_names();

}  // namespace zom::child_env
