// The saved connection the target-host tests deploy through: "conn_t", named "target", the target
// host's address and its sudo user, in the saved connections of the context under test
// (s.connections: its folder, sealed with its keyring; local mode).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/tenant.h"
#include "services/host.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"
#include "target_host/target_host.h"

namespace zom::remote::testing {

// The machine of a context under a target-host test laid out in `root`: its folders under `root`, its SSH
// sessions trusting the keys in root/known_hosts (where the test writes the target's), a secrets key of
// the test's own.
inline Host target_test_host(const std::filesystem::path& root) {
  return Host{.paths = Paths::under(root), .ssh = {.known_hosts = root / "known_hosts"}}.with_key(
      "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=");
}

// A password login of `user` on the target host.
inline SSHCredentials target_credentials(const testing_support::TargetHost& target,
                                         const testing_support::TargetUser& user) {
  return {.host = target.host(), .port = target.port(), .username = user.name, .password = user.password};
}

inline void save_target_connection(const SavedConnections& connections, const testing_support::TargetHost& target) {
  connections.save_from_api(nlohmann::ordered_json{{"conn_t",
                                                    {{"name", "target"},
                                                     {"host", target.host()},
                                                     {"port", target.port()},
                                                     {"username", target.sudo_user().name},
                                                     {"password", target.sudo_user().password}}}},
                            tenant::Tenant::local());
}

}  // namespace zom::remote::testing
