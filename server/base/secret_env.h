// Which variables of the backend's environment hold secrets, so that child processes never get them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zom::secret_env {

// True for a variable the backend's children must not see: the envelope key, the sign-in secret, the
// bootstrap password, SMTP and cloud credentials, database addresses (they may carry a password), and
// any name that reads as a secret (password, token, secret, api_key, private_key; any case).
bool is_secret_name(std::string_view name);

// The names of such variables in this process's environment now: what a child's launch lists in
// `zom::process::SpawnSpec::drop_env`.
std::vector<std::string> present_names();

}  // namespace zom::secret_env
