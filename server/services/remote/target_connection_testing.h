// The saved connection the target-host tests deploy through: "conn_t", named "target", the target
// host's address and its sudo user, in the saved connections of the context under test
// (s.connections: its folder, sealed with its keyring; local mode).
#pragma once

#include <nlohmann/json.hpp>

#include "base/tenant.h"
#include "services/remote/connections.h"
#include "target_host/target_host.h"

namespace zom::remote::testing {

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
