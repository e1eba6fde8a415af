// tessaryn: the desktop program. Obtains a backend, then hosts the web UI in the main window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_layout.h"
#include "core/app_state.h"
#include "core/backend_supervisor.h"
#include "core/first_run.h"
#include "core/identity.h"
#include "core/report.h"
#include "core/shell_commands.h"
#include "core/update_staging.h"
#include "window/main_window.h"
#include "window/self_probe.h"
#include "window/start_timing.h"
#include "window/window_commands.h"

using namespace tessaryn::shell;

namespace {

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The exit that apply_staged_update asks for: shortly after its answer has gone back to the page.
void quit_after_reply() {
  g_timeout_add(
      200,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

constexpr const char* kUsage =
    "Usage: tessaryn [--help] [--version]\n"
    "\n"
    "Opens the Tessaryn window. It reuses the backend that serves its data folder, or starts\n"
    "tessaryn-backend on a free loopback port and stops it when the window closes.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n";

// --help and --version answer at once: no display, window or backend is needed for them.
std::optional<int> answer_information_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("tessaryn %s\n", kAppVersion);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = answer_information_option(argc, argv)) return *code;
  note_program_start();
  // The data folders and files the shell and its backend create are private to the user from the start.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("tessaryn");
  g_set_application_name(kProductName);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    report_to_stderr(std::string("Tessaryn desktop launch error: cannot open display") +
                     (display && *display ? std::string(" ") + display : std::string()));
    return 1;
  }

  // Set-up: the backend first, then the state that owns it, then the window.
  BackendStart backend = start_backend_if_needed(default_launch_context());
  if (!backend.ok) report_to_stderr("Tessaryn backend startup deferred: " + backend.error);
  auto state = std::make_unique<AppState>(std::move(backend.child), backend.ok ? backend.port : 0);

  CommandRouter router;
  MainWindow main;
  add_window_commands(router, &main, state->port());
  add_update_commands(router, default_update_context(quit_after_reply));
  std::string error;
  main = create_main_window(state->port(), &router, &error);
  if (!main.window) {
    report_to_stderr("Tessaryn desktop launch error: Could not create the main window: " + error);
    state.reset();
    return 0;
  }
  g_signal_connect(main.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, quit_on_signal, nullptr);
  time_first_load(main.view);  // before the probe, which reports the time
  start_self_probe_if_requested(main, *state, &router);

  // First start of an installed bundle: the bundled VEK node is installed in the background; the
  // window never waits for it, and the program may end while it runs.
  std::thread([program = current_program()] { ensure_vek_environment(program, report_to_stderr); }).detach();

  gtk_main();

  // Releasing the state stops the backend this shell started; a reused one keeps running.
  state.reset();
  return 0;
}
