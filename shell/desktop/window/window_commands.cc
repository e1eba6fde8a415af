#include "window/window_commands.h"

namespace tessaryn::shell {

void add_window_commands(CommandRouter& router, const MainWindow* main) {
  router.add("focus_main_window", [main](const nlohmann::ordered_json&) {
    if (main && main->window) {
      gtk_widget_show(GTK_WIDGET(main->window));
      gtk_window_present(main->window);
    }
    return CommandReply::nothing();
  });
  router.add("show_deploy_bubble", [](const nlohmann::ordered_json&) { return CommandReply::nothing(); });
  router.add("hide_deploy_bubble", [](const nlohmann::ordered_json&) { return CommandReply::nothing(); });
}

}  // namespace tessaryn::shell
