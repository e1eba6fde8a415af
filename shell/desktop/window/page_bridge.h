// The page bridge: `window.__TESSARYN_BRIDGE__.invoke(command, args)` in every page of the app
// scheme, answered by the shell's command router through a WebKit script-message handler with reply.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "core/shell_commands.h"

namespace tessaryn::shell {

// Name of the script-message handler (`window.webkit.messageHandlers.tessaryn`).
inline constexpr const char* kBridgeHandlerName = "tessaryn";

// The script that sets the injected backend port, run before the page's own scripts.
std::string backend_port_script(std::uint16_t port);

// Adds the port global and the bridge to the view's content manager and routes the bridge's
// messages to `router`. Messages while the view shows a page outside the app scheme are refused.
// `router` must outlive the web view.
void install_page_bridge(WebKitWebView* view, std::uint16_t port, CommandRouter* router);

}  // namespace tessaryn::shell
