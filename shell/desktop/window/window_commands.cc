/*
 * Registers handlers on the router that reach the windows through captured pointers when a command
 * arrives, and answer each with a CommandReply.
 */
#include "window/window_commands.h"

#include "window/deploy_bubble.h"

namespace tessaryn::shell {

void add_window_commands(CommandRouter& router, const MainWindow* main, std::uint16_t port) {
  router.add("focus_main_window", [main](const nlohmann::ordered_json&) {
    if (main && main->window) {
      gtk_widget_show(GTK_WIDGET(main->window));
      gtk_window_present(main->window);
    }
    return CommandReply::nothing();
  });
  // The handler outlives this call and holds the router by pointer, so the router must stay at
  // this address while the command can run.
  CommandRouter* self = &router;
  router.add("show_deploy_bubble", [self, port](const nlohmann::ordered_json&) {
    std::string error;
    if (!show_deploy_bubble(port, self, &error)) {
      return CommandReply::failure("Could not create deployment bubble: " + error);
    }
    return CommandReply::nothing();
  });
  router.add("hide_deploy_bubble", [](const nlohmann::ordered_json&) {
    hide_deploy_bubble();
    return CommandReply::nothing();
  });
  router.add("start_deploy_bubble_drag", [](const nlohmann::ordered_json&) { return start_deploy_bubble_drag(); });
}

}  // namespace tessaryn::shell
