// Where an outbound call that carries a secret (a webhook address with its token, a local secret header)
// may go: https, or http to a loopback host.
#pragma once

#include <string>

namespace zom::outbound {

// True for an https address, or an http address whose host is 127.0.0.0/8, localhost or [::1].
bool may_carry_secret(const std::string& url);

}  // namespace zom::outbound
