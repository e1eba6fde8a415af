// The backend's settings from environment variables, read once at start-up (read_environment) and held
// by the Services context (s.env). Code below the services layer is handed the values it needs.
// Texts are trimmed and empty when the variable is unset or blank, unless a field says otherwise.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace zom {

struct Environment {
  // TESSARYN_BACKEND_PORT: the backend's own port when no --port is given (see settle_backend_port).
  std::string backend_port;
  // ZOM_AUTH_SECRET_KEY as set (not trimmed); nullopt when unset or empty.
  std::optional<std::string> auth_secret_key;
  // ZOM_DEFAULT_STORAGE_BASE: the folder holding every user's files ("./storage" when empty).
  std::string storage_base;
  // ZOM_APP_NAMESPACE: the application's folder inside the storage base ("app_workspace" when empty).
  std::string app_namespace;
};

// Reads the variables above from the process environment. Start-up code calls it once, after the
// .env file beside the program has been loaded into the environment.
Environment read_environment();

// A port from text: digits only, 0 to 65535; nullopt otherwise.
std::optional<int> parse_port(const std::string& text);

// The backend's own port, one rule everywhere: --port N, else TESSARYN_BACKEND_PORT, else server.port
// of the configuration, else 8000. Throws std::invalid_argument ("Invalid port '<value>': ...") when
// the value that applies is not a whole number from 0 to 65535.
int settle_backend_port(std::optional<int> command_line_port, const Environment& env,
                        const nlohmann::ordered_json& config);

}  // namespace zom
