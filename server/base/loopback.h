// Probing this machine's own TCP ports: whether something accepts connections on 127.0.0.1.
#pragma once

#include <chrono>

namespace zom::loopback {

// True when 127.0.0.1:port accepts a TCP connection within `limit`; false for a number that is not
// a port (outside 1..65535).
bool port_answers(int port, std::chrono::milliseconds limit);

}  // namespace zom::loopback
