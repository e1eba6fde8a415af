/*
 * Builds a known_hosts entry by plain concatenation, so the host, key type and key must already be
 * free of blanks and line breaks.
 */
#include "services/remote/known_hosts.h"

namespace zom::remote::known_hosts {

std::string host_field(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string line(const std::string& host, int port, const std::string& key_type, const std::string& key_base64) {
  return host_field(host, port) + " " + key_type + " " + key_base64 + "\n";
}

}  // namespace zom::remote::known_hosts
