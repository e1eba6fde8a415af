// The name of the machine this backend runs on, as deploy records and the version route show it.
#pragma once

#include <string>

namespace zom::device {

// The host name; "unknown-device" when it cannot be read or is empty.
std::string device_name();

}  // namespace zom::device
