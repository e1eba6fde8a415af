// Shell commands that act on the windows. The deployment bubble window and the update commands
// are not built yet: the bubble commands only record their calls, the others stay unknown.
#pragma once

#include "core/shell_commands.h"
#include "window/main_window.h"

namespace tessaryn::shell {

void add_window_commands(CommandRouter& router, const MainWindow* main);

}  // namespace tessaryn::shell
