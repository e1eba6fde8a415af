// Shell commands that act on the windows: the main window and the deployment bubble.
#pragma once

#include <cstdint>

#include "core/shell_commands.h"
#include "window/main_window.h"

namespace tessaryn::shell {

// `port` is the backend port the bubble's page learns, like the main page.
void add_window_commands(CommandRouter& router, const MainWindow* main, std::uint16_t port);

}  // namespace tessaryn::shell
