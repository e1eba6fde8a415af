// Local (single operator, loopback) or self-host (multi-user server) instance mode.
#pragma once

#include <string>

namespace zom::instance_mode {

// "local" or "self-host".
std::string get_mode();
bool is_self_host_runtime();

}  // namespace zom::instance_mode
