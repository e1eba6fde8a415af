/*
 * Drives the loaded page through a chain of main-loop callbacks and writes what it finds to a
 * report. After the first finished load the page's text is polled until it is ready or time runs
 * out; then come the page's facts, a snapshot, an attempt to shrink the window, and the report.
 * Each step starts the next from its own completion, and one heap object carries the state and the
 * growing report through them all. At the end the window closes at once, or a timer keeps it open
 * and runs scripts dropped into the folder until the hold file appears.
 */
#include "window/self_probe.h"

#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/app_paths.h"
#include "window/start_timing.h"

namespace tessaryn::shell {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// What the page sees, gathered inside the page (awaits the bridge's promises).
constexpr const char* kPageFacts = R"JS(
const facts = {
  port: window.__TESSARYN_BACKEND_PORT__ === undefined ? null : window.__TESSARYN_BACKEND_PORT__,
  bridge: typeof window.__TESSARYN_BRIDGE__,
  origin: window.location.origin,
  href: window.location.href,
  title: document.title,
  inner: [window.innerWidth, window.innerHeight],
  text: document.body ? document.body.innerText.slice(0, 4000) : '',
};
async function call(command, args) {
  try {
    return { ok: true, value: await window.__TESSARYN_BRIDGE__.invoke(command, args) };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e), is_error: e instanceof Error };
  }
}
if (window.__TESSARYN_BRIDGE__) {
  facts.unknown_command = await call('no_such_command', {});
  facts.focus_main_window = await call('focus_main_window', {});
  facts.stage_update = await call('stage_update', { url: 'https://example.invalid/x.tar.gz', sha256: '0', version: '1' });
  facts.calls = [];
  for (const c of probeCalls) facts.calls.push(await call(c.command, c.args));
}
return JSON.stringify(facts);
)JS";

// Passed as user data to each callback of the chain and freed at its end, in finish() or in the
// timer that finish() starts.
struct Probe {
  MainWindow main;
  std::filesystem::path hold_until;  // when set, the window stays open until this file exists
  // Borrowed, like the router below: both are read again when the report is written, so they must
  // live at least until then.
  const AppState* state;
  CommandRouter* router;
  std::filesystem::path dir;
  std::string wait_for;
  json calls = json::array();  // more bridge calls for the page to make, in order
  Clock::time_point deadline;
  bool started = false;
  // True when the deadline passed without the awaited text; the facts are gathered all the same.
  bool waited_out = false;
  json report = json::object();
  int configure_events = 0;
  // Timer ticks spent waiting for the first configure event after the resize request.
  int shrink_ticks = 0;
  // Set from the start of a dropped script until its answer is written, so that one runs at a
  // time.
  bool call_running = false;
};

// While the window is held open, the test drives the page: each `call-<n>.js` in the probe folder
// is the body of an async function run in the main page, its JSON answer goes to `call-<n>.json`.
struct PageCall {
  Probe* probe;
  std::filesystem::path reply;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PageCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  json reply;
  if (value) {
    g_autofree char* text = jsc_value_to_json(value, 0);
    // Parsing with exceptions off keeps a bad text from throwing through the C callers of this
    // callback. A null text, as for an undefined result, is parsed as null.
    reply = {{"ok", true}, {"value", json::parse(text ? text : "null", nullptr, false)}};
    g_object_unref(value);
  } else {
    // Where the page is, for a test that wonders why its script did not run there.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(source));
    reply = {{"ok", false}, {"error", error ? error->message : "unknown"}, {"uri", uri ? json(uri) : json()}};
    g_clear_error(&error);
  }
  const auto tmp = call->reply.string() + ".tmp";
  // The temporary stream closes at the end of this statement, so the whole answer is written out
  // before the rename gives it its final name.
  std::ofstream(tmp) << reply.dump();
  std::error_code ec;
  std::filesystem::rename(tmp, call->reply, ec);
  call->probe->call_running = false;
  delete call;
}

void run_next_call(Probe* probe) {
  if (probe->call_running) return;
  std::error_code ec;
  // With several scripts waiting, the order is the directory's, not that of their numbers. A
  // caller that needs an order should wait for each answer before dropping the next script. A
  // folder that cannot be opened gives an empty loop.
  for (const auto& entry : std::filesystem::directory_iterator(probe->dir, ec)) {
    const auto path = entry.path();
    // Accepts call-3.js but not its answer call-3.json or a temporary call-3.json.tmp; rfind from
    // position 0 tests the start of the name alone.
    if (path.extension() != ".js" || path.filename().string().rfind("call-", 0) != 0) continue;
    std::ifstream in(path);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before it runs, so that a later tick does not pick it up again; the body is already
    // in memory.
    std::filesystem::remove(path, ec);
    probe->call_running = true;
    auto* call = new PageCall{probe, std::filesystem::path(path).replace_extension(".json")};
    webkit_web_view_call_async_javascript_function(probe->main.view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_call_done, call);
    return;
  }
}

void finish(Probe* probe) {
  int w = 0, h = 0;
  gtk_window_get_size(probe->main.window, &w, &h);
  // Adds to the "window" object made in on_facts(), which assigns it whole and therefore has to
  // run first.
  probe->report["window"]["after_shrink"] = {w, h};
  probe->report["calls"] = probe->router->calls();
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    const char* v = g_getenv(name);
    probe->report["x11"][name] = v ? json(v) : json();
  }
  probe->report["pid"] = static_cast<int>(getpid());
  probe->report["state"] = {{"port", probe->state->port()},
                            {"child_pid", probe->state->child_pid() ? json(*probe->state->child_pid()) : json()}};
  // Written aside and renamed into place: a test that polls for the report never reads half of it.
  const auto report = probe->dir / "probe.json";
  std::ofstream(report.string() + ".tmp") << probe->report.dump(2) << "\n";
  std::error_code ec;
  std::filesystem::rename(report.string() + ".tmp", report, ec);
  if (probe->hold_until.empty()) {
    gtk_window_close(probe->main.window);
    delete probe;
    return;
  }
  // Each tick looks for the hold file first, and starts at most one waiting script while it is
  // absent.
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        std::error_code ec;
        if (!std::filesystem::exists(p->hold_until, ec)) {
          run_next_call(p);
          return G_SOURCE_CONTINUE;
        }
        gtk_window_close(p->main.window);
        delete p;
        return G_SOURCE_REMOVE;
      },
      probe);
}

std::string css_colour(const GdkRGBA& c) {
  // Rounds to the nearest step for components from 0 to 1: 0.5 gives 127.5 + 0.5 = 128, printed as
  // 80. The result has the form #rrggbbaa.
  auto byte = [](double v) { return static_cast<int>(v * 255.0 + 0.5); };
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha));
  return text;
}

// The colours the window and the web view paint before the page does.
json backgrounds(const MainWindow& main) {
  GdkRGBA view{};
  webkit_web_view_get_background_color(main.view, &view);
  GValue value = G_VALUE_INIT;
  gtk_style_context_get_property(gtk_widget_get_style_context(GTK_WIDGET(main.window)),
                                 GTK_STYLE_PROPERTY_BACKGROUND_COLOR, GTK_STATE_FLAG_NORMAL, &value);
  const auto* window = static_cast<const GdkRGBA*>(g_value_get_boxed(&value));
  // The colour belongs to the GValue, so it is turned into text before the unset frees it.
  json out = {{"view", css_colour(view)}, {"window", window ? json(css_colour(*window)) : json()}};
  g_value_unset(&value);
  return out;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  // Counts the event and returns FALSE, so GTK's own handling still follows.
  static_cast<Probe*>(data)->configure_events++;
  return FALSE;
}

// Asks for a window below the minimum size; the size GTK settles on is recorded.
void try_shrink(Probe* probe) {
  // Connected before the resize request, so that the event it causes is counted. The 800 × 500
  // asked for is below the 1100 × 700 minimum in both directions.
  g_signal_connect(probe->main.window, "configure-event", G_CALLBACK(on_configure), probe);
  gtk_window_resize(probe->main.window, 800, 500);
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        // Goes on at the first configure event, or at the 30th tick, about three seconds, when
        // none comes. The counter grows only while no event has been seen.
        if (p->configure_events == 0 && ++p->shrink_ticks < 30) return G_SOURCE_CONTINUE;
        // Must come before finish(), which may free the probe that this handler uses as its data.
        g_signal_handlers_disconnect_by_func(p->main.window, reinterpret_cast<gpointer>(on_configure), p);
        finish(p);
        return G_SOURCE_REMOVE;
      },
      probe);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface) {
    const std::string png = (probe->dir / "window.png").string();
    // False here means that the picture was taken but could not be written; when none was taken,
    // the report has "snapshot_error" instead.
    probe->report["snapshot"] = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  } else {
    probe->report["snapshot_error"] = error ? error->message : "unknown";
    g_clear_error(&error);
  }
  // Shrinking waits for the snapshot, so the picture shows the window before the resize request.
  // It also goes on after a failed snapshot, so a report is still written.
  try_shrink(probe);
}

void on_facts(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    g_autofree char* text = jsc_value_to_string(value);
    // The script returns JSON.stringify(...), so its result is a string holding JSON and is read
    // as a string; on_call_done() instead converts the script's value to JSON itself.
    probe->report["page"] = json::parse(text ? text : "null", nullptr, false);
    g_object_unref(value);
  } else {
    probe->report["page_error"] = error ? error->message : "unknown";
    g_clear_error(&error);
  }
  probe->report["waited_out"] = probe->waited_out;
  const auto loaded_ms = main_page_loaded_ms();
  // Null in the report when the first load failed or has not been timed.
  probe->report["main_page_loaded_ms"] = loaded_ms ? json(*loaded_ms) : json();
  int w = 0, h = 0;
  gtk_window_get_size(probe->main.window, &w, &h);
  probe->report["window"] = {{"title", gtk_window_get_title(probe->main.window)}, {"initial", {w, h}}};
  webkit_web_view_get_snapshot(probe->main.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, probe);
}

void gather(Probe* probe) {
  // JSON is also a valid JavaScript literal, so the calls become a constant ahead of the script
  // that loops over it; with no extra calls the line is "const probeCalls = [];".
  const std::string body = "const probeCalls = " + probe->calls.dump() + ";\n" + kPageFacts;
  webkit_web_view_call_async_javascript_function(probe->main.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_facts, probe);
}

void poll_text(Probe* probe);

void on_text(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  json seen = json::object();
  if (value) {
    g_autofree char* s = jsc_value_to_string(value);
    seen = json::parse(s ? s : "{}", nullptr, false);
    g_object_unref(value);
  }
  // The is_object() test comes first because value() throws on anything else, such as the
  // discarded result of a failed parse. A failed evaluation counts as no text and is polled again.
  const std::string text = seen.is_object() ? seen.value("text", "") : "";
  const bool settling = seen.is_object() && seen.value("settling", false);
  const bool shows = probe->wait_for.empty() ? !text.empty() : text.find(probe->wait_for) != std::string::npos;
  // The deadline also ends the wait for an animation. If the text is there but still moving at
  // that point, waited_out stays false.
  if ((shows && !settling) || Clock::now() > probe->deadline) {
    probe->waited_out = !shows;
    gather(probe);
    return;
  }
  g_timeout_add(
      200,
      [](gpointer d) -> gboolean {
        poll_text(static_cast<Probe*>(d));
        return G_SOURCE_REMOVE;
      },
      probe);
}

void poll_text(Probe* probe) {
  // The page's text, and whether a finite animation (an entrance transition) is still running.
  const char* js =
      "JSON.stringify({text: document.body ? document.body.innerText : '',"
      " settling: document.getAnimations().some(a => a.playState === 'running' &&"
      " a.effect && isFinite(a.effect.getComputedTiming().endTime))})";
  webkit_web_view_evaluate_javascript(probe->main.view, js, -1, nullptr, nullptr, nullptr, on_text, probe);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // WebKit also reports a failed load as finished, so the probe goes on to poll then too and still
  // ends with a report.
  if (event != WEBKIT_LOAD_FINISHED || probe->started) return;
  probe->started = true;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), probe);
  poll_text(probe);
}

}  // namespace

// Call it before the main loop delivers the end of the page's first load, as the chain starts from
// that signal.
bool start_self_probe_if_requested(const MainWindow& main, const AppState& state, CommandRouter* router) {
  const std::string dir = zom::app_paths::env_trimmed("TESSARYN_SHELL_PROBE_DIR");
  if (dir.empty()) return false;
  auto* probe = new Probe();
  probe->main = main;
  probe->state = &state;
  probe->router = router;
  probe->dir = dir;
  probe->wait_for = zom::app_paths::env_trimmed("TESSARYN_SHELL_PROBE_WAIT_FOR");
  probe->hold_until = zom::app_paths::env_trimmed("TESSARYN_SHELL_PROBE_HOLD_UNTIL");
  std::error_code ec;
  // TESSARYN_SHELL_PROBE_CALLS names a file with more calls, [{"command": ..., "args": {...}}, ...]; it is
  // used up by the first program that reads it, so that a program started again does not repeat them.
  const std::string calls_file = zom::app_paths::env_trimmed("TESSARYN_SHELL_PROBE_CALLS");
  if (!calls_file.empty()) {
    std::ifstream in(calls_file);
    json calls = json::parse(in, nullptr, false);
    // A missing or malformed file parses to a discarded value, not an array, and leaves the list
    // empty.
    if (calls.is_array()) probe->calls = calls;
    std::filesystem::remove(calls_file, ec);
  }
  probe->report["background_before_load"] = backgrounds(main);
  // Counted from here, so the 60 seconds include the page's load.
  probe->deadline = Clock::now() + std::chrono::seconds(60);
  std::filesystem::create_directories(probe->dir, ec);
  g_signal_connect(main.view, "load-changed", G_CALLBACK(on_load_changed), probe);
  return true;
}

}  // namespace tessaryn::shell
