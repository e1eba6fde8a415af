// The main window (label `main`): the web UI from the app scheme in a 1440 × 900 window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "core/shell_commands.h"

namespace tessaryn::shell {

inline constexpr int kMainWidth = 1440;
inline constexpr int kMainHeight = 900;
inline constexpr int kMainMinWidth = 1100;
inline constexpr int kMainMinHeight = 700;

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Builds and shows the main window; its page learns `port` before its own scripts run.
// On failure returns a window of nullptrs with `error` set.
MainWindow create_main_window(std::uint16_t port, CommandRouter* router, std::string* error);

}  // namespace tessaryn::shell
