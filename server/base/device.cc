/*
 * Asks the system for the host name and falls back to a fixed text.
 */
#include "base/device.h"

#include <unistd.h>

namespace zom::device {

std::string device_name() {
  char host[256] = {0};
  // The call may not touch the last byte, which stays zero and ends even a cut-off name.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown-device";
  return host;
}

}  // namespace zom::device
