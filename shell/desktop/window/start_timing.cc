/*
 * Measures the time from the noted program start to the end of the first page load. The start must
 * be noted before the view is watched, as the difference is taken from it. Two signal handlers
 * share the file's globals: one marks a failure, the other computes the time, keeps it if the load
 * succeeded and prints it on request.
 */
#include "window/start_timing.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/report.h"
#include "platform/app_paths.h"

namespace tessaryn::shell {

namespace {

std::int64_t g_start_us = 0;  // g_get_monotonic_time(), which is CLOCK_MONOTONIC on Linux
std::optional<double> g_loaded_ms;
bool g_failed = false;

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer) {
  // A failed load still ends with the finished event, where this flag keeps its time from being
  // stored.
  g_failed = true;
  return FALSE;  // the view's own handling goes on
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const std::int64_t now = g_get_monotonic_time();
  // Both handlers go, so later loads and reloads change nothing.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_failed), nullptr);
  const double ms = static_cast<double>(now - g_start_us) / 1000.0;
  if (!g_failed) g_loaded_ms = ms;
  if (zom::app_paths::env_trimmed("TESSARYN_SHELL_TIMING").empty()) return;
  char line[160];
  std::snprintf(line, sizeof line, "tessaryn timing: main page %s %.1f ms, monotonic %lld us",
                g_failed ? "failed to load" : "loaded", ms, static_cast<long long>(now));
  report_to_stderr(line);
}

}  // namespace

void note_program_start() { g_start_us = g_get_monotonic_time(); }

void time_first_load(WebKitWebView* view) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

std::optional<double> main_page_loaded_ms() { return g_loaded_ms; }

}  // namespace tessaryn::shell
