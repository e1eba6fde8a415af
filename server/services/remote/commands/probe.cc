#include "services/remote/commands/probe.h"

namespace zom::remote::commands {

Command test_connection() { return chain({Command{"uname", "-a"}, Command{"whoami"}}); }

}  // namespace zom::remote::commands
