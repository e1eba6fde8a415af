// Lines of an OpenSSH known_hosts file, as the trust-and-store host-key policy writes them.
#pragma once

#include <string>

namespace zom::remote::known_hosts {

// The host field of a known_hosts line: "host" for port 22, "[host]:port" otherwise.
std::string host_field(const std::string& host, int port);

// One unhashed known_hosts line, ended by a line feed.
std::string line(const std::string& host, int port, const std::string& key_type, const std::string& key_base64);

}  // namespace zom::remote::known_hosts
