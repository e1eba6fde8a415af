#include "window/main_window.h"

#include "core/identity.h"
#include "window/app_scheme.h"
#include "window/page_bridge.h"

namespace tessaryn::shell {

MainWindow create_main_window(std::uint16_t port, CommandRouter* router, std::string* error) {
  MainWindow main;
  WebKitWebContext* context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    register_app_scheme(context);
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
    gtk_widget_destroy(window);
    *error = "WebKit could not create a web view";
    return main;
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  install_page_bridge(view, port, router);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  const std::string start_page = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view, start_page.c_str());
  gtk_widget_show_all(window);

  main.window = GTK_WINDOW(window);
  main.view = view;
  return main;
}

}  // namespace tessaryn::shell
