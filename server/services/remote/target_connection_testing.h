// The saved connection the target-host tests deploy through: "conn_t", named "target", the target
// host's address and its sudo user, sealed with the keyring of the context under test (local mode).
#pragma once

#include <nlohmann/json.hpp>

#include "base/tenant.h"
#include "services/remote/connections.h"
#include "target_host/target_host.h"

namespace zom::remote::testing {

inline void save_target_connection(const lockwyn::Keyring& keyring, const testing_support::TargetHost& target) {
  connections::save_connections_from_api(keyring,
                                         nlohmann::ordered_json{{"conn_t",
                                                                 {{"name", "target"},
                                                                  {"host", target.host()},
                                                                  {"port", target.port()},
                                                                  {"username", target.sudo_user().name},
                                                                  {"password", target.sudo_user().password}}}},
                                         tenant::Tenant::local());
}

}  // namespace zom::remote::testing
