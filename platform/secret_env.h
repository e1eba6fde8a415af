// Which variables of the backend's environment hold the backend's own secrets, so that the child
// processes it starts (builds, scripts, tools, the MCP proxy probe) never get them: the one list the
// child-process launcher (platform/subprocess.h) keeps out of every child's environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zom::secret_env {

// True for a variable that holds a backend secret: the envelope key, the sign-in secret, the bootstrap
// password, SMTP credentials, database addresses and passwords, cloud and model API tokens, and any
// TESSARYN_/ZOM_/SMTP_/DB_ name that carries SECRET, PASSWORD, PASSWD, PWD, TOKEN, CREDENTIAL or
// PRIVATE_KEY. A user's own tool tokens (NPM_TOKEN for a private registry) stay: builds need them.
bool is_secret_name(std::string_view name);

// The names of such variables in this process's environment now, sorted. The child-process launcher
// (`zom::process`) leaves every one of them out of a child's environment unless the launch names it.
std::vector<std::string> present_names();

}  // namespace zom::secret_env
