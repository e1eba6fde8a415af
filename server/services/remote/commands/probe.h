// The connection test: what the target is and who we are on it.
#pragma once

#include "services/remote/command.h"

namespace zom::remote::commands {

// uname -a && whoami
Command test_connection();

}  // namespace zom::remote::commands
