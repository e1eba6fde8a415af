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
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_bubble = nullptr; }), nullptr);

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
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return CommandReply::failure("Could not move deployment bubble: no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkModifierType buttons{};
  gdk_window_get_device_position(gtk_widget_get_window(widget), pointer, nullptr, nullptr, &buttons);
  int button = 1;
  if (!(buttons & GDK_BUTTON1_MASK)) {
    if (buttons & GDK_BUTTON2_MASK) button = 2;
    else if (buttons & GDK_BUTTON3_MASK) button = 3;
  }
  gtk_window_begin_move_drag(g_bubble, button, x, y, gtk_get_current_event_time());
  return CommandReply::nothing();
}

}  // namespace tessaryn::shell
