#include "base/environment.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

#include "base/config.h"
#include "base/strings.h"
#include "platform/app_paths.h"

namespace zom {

namespace {

std::optional<std::string> raw_unless_empty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

Environment read_environment() {
  Environment e;
  e.backend_port = app_paths::env_trimmed("TESSARYN_BACKEND_PORT");
  e.auth_secret_key = raw_unless_empty("ZOM_AUTH_SECRET_KEY");
  e.storage_base = app_paths::env_trimmed("ZOM_DEFAULT_STORAGE_BASE");
  e.app_namespace = app_paths::env_trimmed("ZOM_APP_NAMESPACE");
  return e;
}

std::optional<int> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

int settle_backend_port(std::optional<int> command_line_port, const Environment& env,
                        const nlohmann::ordered_json& config) {
  if (command_line_port) return *command_line_port;
  std::string value = env.backend_port;
  if (value.empty()) {
    const auto& p = config::at_path(config, "server.port");
    if (p.is_number_integer()) value = std::to_string(p.get<long long>());
    if (p.is_string()) value = str::trim(p.get<std::string>());
  }
  if (value.empty()) return 8000;
  if (auto port = parse_port(value)) return *port;
  throw std::invalid_argument("Invalid port '" + value + "': not a whole number from 0 to 65535");
}

}  // namespace zom
