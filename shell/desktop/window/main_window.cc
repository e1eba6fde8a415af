/*
 * Builds the GTK window, puts a WebKit view in it and starts the app's page. The order matters:
 * process-wide hooks go on the web context once, then the bridge, the policies and the background
 * are set on the view, and only then does loading begin. A failure returns early with both
 * pointers null and the error text set; on success the caller gets plain pointers to widgets that
 * GTK keeps alive until the window is destroyed.
 */
#include "window/main_window.h"

#include "core/identity.h"
#include "window/app_scheme.h"
#include "window/page_bridge.h"
#include "window/web_view_policy.h"

namespace tessaryn::shell {

namespace {

// The theme's background on the window and the web view, so that the frames before the page's
// first paint are dark rather than white.
void paint_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  if (gdk_rgba_parse(&colour, kWindowBackground)) webkit_web_view_set_background_color(view, &colour);
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kWindowBackground + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

MainWindow create_main_window(std::uint16_t port, CommandRouter* router, std::string* error) {
  MainWindow main;
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default context is shared by the process, so a second call must not connect the download
  // handler again: each download would then be handled twice.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    register_app_scheme(context);
    install_download_policy(context);
    scheme_registered = true;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    *error = "GTK could not create a top-level window";
    return main;
  }
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, kMainHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry hints{};
  hints.min_width = kMainMinWidth;
  hints.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (!view_widget) {
    // The view was never added to the window, so the window is the one widget to undo here; the
    // content manager is released by its g_autoptr.
    gtk_widget_destroy(window);
    *error = "WebKit could not create a web view";
    return main;
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  // Both must be in place before the load below, since the bridge scripts run at document start
  // and the policy decides navigations.
  install_page_bridge(view, port, router);
  install_view_policy(view);
  paint_background(window, view);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  const std::string start_page = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view, start_page.c_str());
  gtk_widget_show_all(window);

  main.window = GTK_WINDOW(window);
  main.view = view;
  return main;
}

}  // namespace tessaryn::shell
