// Where a secret may travel: every outbound call that carries a secret or a token (the VEK node's local
// secret, the GitHub token, webhook and team-server tokens) asks this one rule first.
#pragma once

#include <string>

namespace zom::outbound {

// https, or http to a loopback host (127.0.0.0/8, localhost, [::1]); user information in the address
// does not count as the host.
bool may_carry_secret(const std::string& url);

// An address without the user information of its authority ("https://u:tok@host/r" gives
// "https://host/r"); text that is no "scheme://" address comes back as it is.
std::string without_user_info(const std::string& address);

}  // namespace zom::outbound
