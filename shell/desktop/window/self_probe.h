// A check hook for the end-to-end tests: with TESSARYN_SHELL_PROBE_DIR set, the shell waits until
// the main page shows the text in TESSARYN_SHELL_PROBE_WAIT_FOR (or any text), records what the
// page sees (injected port, page bridge answers), the time from start to the main page loaded, a
// snapshot of the web view and the window's sizes into that folder (`probe.json`, `window.png`), and
// then closes the main window — at once, or once the file named by TESSARYN_SHELL_PROBE_HOLD_UNTIL
// exists (to keep two windows open together). While it is held open, each `call-<n>.js` dropped into
// the folder runs in the main page as the body of an async function, and its answer is written to
// `call-<n>.json` ({ok, value} or {ok, error}).
#pragma once

#include <string>

#include "core/app_state.h"
#include "core/shell_commands.h"
#include "window/main_window.h"

namespace tessaryn::shell {

// Starts the probe when the environment asks for it; returns whether it did.
bool start_self_probe_if_requested(const MainWindow& main, const AppState& state, CommandRouter* router);

}  // namespace tessaryn::shell
