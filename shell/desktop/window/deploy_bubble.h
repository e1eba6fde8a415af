// The deployment bubble (label `deploy-bubble`): a small frameless, transparent window kept above
// the others, showing the bubble page of the embedded UI. At most one exists; it remembers where
// the user dragged it in the position file (core/bubble_position.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/shell_commands.h"

namespace tessaryn::shell {

inline constexpr const char* kBubbleTitle = "Tessaryn Deployment";

// Creates the bubble (or makes an existing one visible). False with `error` when GTK or WebKit
// cannot create it.
bool show_deploy_bubble(std::uint16_t port, CommandRouter* router, std::string* error);

// Queues a close of the bubble, as a user's close request does; nothing when there is none.
void hide_deploy_bubble();

// Starts a move of the bubble that follows the pointer until its button is released, with the
// press on the bubble whose button is still held (the page asks from its pointerdown). Fails with
// the shell's failure text when there is no bubble or no such press.
CommandReply start_deploy_bubble_drag();

}  // namespace tessaryn::shell
