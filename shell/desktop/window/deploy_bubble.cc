#include "window/deploy_bubble.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "core/bubble_position.h"
#include "window/app_scheme.h"
#include "window/page_bridge.h"
#include "window/web_view_policy.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

// The one bubble; only the GTK main thread touches it.
GtkWindow* g_bubble = nullptr;

// The pointer press on the bubble whose button is still down, as GTK delivered it.
struct HeldPress {
  GdkDevice* device;  // owned by the display
  guint button;
  double root_x, root_y;  // logical pixels of the screen
  guint32 time;           // the X server's time of the press
};
std::optional<HeldPress> g_press;

GdkModifierType button_mask(guint button) {
  return button >= 1 && button <= 5 ? GdkModifierType(GDK_BUTTON1_MASK << (button - 1)) : GdkModifierType(0);
}

// Runs before the web view's own handling of the event, which it never stops.
gboolean on_button(GtkWidget*, GdkEvent* event, gpointer) {
  guint button = 0;
  gdk_event_get_button(event, &button);
  if (event->type == GDK_BUTTON_PRESS) {
    HeldPress press{gdk_event_get_device(event), button, 0, 0, gdk_event_get_time(event)};
    if (press.device && gdk_event_get_root_coords(event, &press.root_x, &press.root_y)) g_press = press;
  } else if (event->type == GDK_BUTTON_RELEASE && g_press && g_press->button == button) {
    g_press.reset();
  }
  return FALSE;
}

struct MoveRecorder {
  fs::path file;
  std::optional<ScreenPoint> last;
};

// Every configure event that finds the window somewhere new records its top-left corner in
// physical pixels.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* recorder = static_cast<MoveRecorder*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const int scale = gtk_widget_get_scale_factor(widget);
  const ScreenPoint at{x * scale, y * scale};
  if (recorder->last != at) {
    recorder->last = at;
    write_bubble_position(recorder->file, at);
  }
  return FALSE;
}

void make_transparent(GtkWidget* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, "window { background-color: transparent; box-shadow: none; }", -1,
                                      nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// The remembered position (physical pixels), else the default spot on the window's monitor.
void place(GtkWindow* window, const std::optional<fs::path>& file) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (file) {
    if (auto saved = read_bubble_position(*file)) {
      gtk_window_move(window, saved->x / scale, saved->y / scale);
      return;
    }
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const ScreenPoint at = default_bubble_position(area.x, area.y, area.width);
  gtk_window_move(window, at.x, at.y);
}

}  // namespace

bool show_deploy_bubble(std::uint16_t port, CommandRouter* router, std::string* error) {
  if (g_bubble) {
    if (!gtk_widget_get_visible(GTK_WIDGET(g_bubble))) gtk_widget_show(GTK_WIDGET(g_bubble));
    return true;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    *error = "GTK could not create a top-level window";
    return false;
  }
  GtkWindow* w = GTK_WINDOW(window);
  gtk_widget_set_name(window, "deploy-bubble");
  gtk_window_set_title(w, kBubbleTitle);
  gtk_window_set_role(w, "deploy-bubble");
  gtk_window_set_default_size(w, kBubbleWidth, kBubbleHeight);
  // A fixed size the user cannot change. (GTK sizes a non-resizable window to its child's natural
  // size, which for a web view is not the bubble's; equal minimum and maximum hints keep it exact.)
  GdkGeometry hints{};
  hints.min_width = hints.max_width = kBubbleWidth;
  hints.min_height = hints.max_height = kBubbleHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_keep_below(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "user-content-manager", content, nullptr));
  if (!view_widget) {
    gtk_widget_destroy(window);
    *error = "WebKit could not create a web view";
    return false;
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  install_page_bridge(view, port, router);
  install_view_policy(view);
  make_transparent(window, view);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  gtk_widget_show(view_widget);

  g_bubble = w;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_bubble = nullptr;
                     g_press.reset();
                   }),
                   nullptr);
  g_signal_connect(view_widget, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view_widget, "button-release-event", G_CALLBACK(on_button), nullptr);

  const std::optional<fs::path> file = bubble_position_file();
  place(w, file);
  if (file) {
    g_signal_connect_data(
        window, "configure-event", G_CALLBACK(on_configure), new MoveRecorder{*file, std::nullopt},
        [](gpointer p, GClosure*) { delete static_cast<MoveRecorder*>(p); }, GConnectFlags(0));
  }

  const std::string page = std::string(kAppOrigin) + "/index.html?window=deploy-bubble";
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show(window);
  return true;
}

void hide_deploy_bubble() {
  if (g_bubble) gtk_window_close(g_bubble);
}

CommandReply start_deploy_bubble_drag() {
  if (!g_bubble) return CommandReply::failure("Deployment bubble is not open");
  GtkWidget* widget = GTK_WIDGET(g_bubble);
  if (!gtk_widget_get_realized(widget) || !gtk_widget_get_visible(widget)) {
    return CommandReply::failure("Could not move deployment bubble: the window is not shown");
  }
  // The page asks from its pointerdown handler, after GTK has handed the press to the web view;
  // the move is begun with that press (its device, button, place and server time), as the window
  // manager needs, and only while its button is still down.
  const std::optional<HeldPress> press = g_press;
  g_press.reset();
  if (!press) return CommandReply::failure("Could not move deployment bubble: no pointer button is held on it");
  GdkModifierType buttons{};
  gdk_window_get_device_position(gtk_widget_get_window(widget), press->device, nullptr, nullptr, &buttons);
  if (!(buttons & button_mask(press->button))) {
    return CommandReply::failure("Could not move deployment bubble: the pointer button was already released");
  }
  gdk_window_begin_move_drag_for_device(gtk_widget_get_window(widget), press->device, static_cast<gint>(press->button),
                                        static_cast<gint>(press->root_x), static_cast<gint>(press->root_y),
                                        press->time);
  return CommandReply::nothing();
}

}  // namespace tessaryn::shell
