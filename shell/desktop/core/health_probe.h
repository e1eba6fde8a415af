// The health probe: GET /health of a backend on 127.0.0.1, within one second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessaryn::shell {

struct HealthAnswer {
  bool healthy = false;  // an HTTP answer with a status below 400 arrived in time
  std::string body;      // the answer body when healthy
};

HealthAnswer probe_health(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// True when `body` holds `"version":"<version>"` exactly (compact JSON, closing quote included).
bool reports_version(const std::string& body, const std::string& version);

}  // namespace tessaryn::shell
