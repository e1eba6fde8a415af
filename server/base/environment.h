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
  // ZOM_PLATFORM_TIMEZONE, else PLATFORM_TIMEZONE: the zone of stored local times.
  std::string timezone;
  // ZOM_DB_TYPE (lower-cased), ZOM_DB_URI and ZOM_DB_PATH: the main database over config.yaml.
  std::string db_type;
  std::string db_uri;
  std::string db_path;
  // ZOM_DB_BACKUP_DIR: where managed backups of the main database go (<database folder>/backups).
  std::string db_backup_dir;
  // APP_PUBLIC_URL: the public address of a self-hosted server.
  std::string public_url;
  // TESSARYN_DEVELOPER_KEY: makes the first account a developer when its digest matches the build's.
  std::string developer_key;
  // The first administrator of a self-hosted server: TESSARYN_BOOTSTRAP_ADMIN_EMAIL (lower-cased),
  // _USERNAME, _PASSWORD_B64, and _PASSWORD as set (nullopt when unset or empty).
  std::string bootstrap_admin_email;
  std::string bootstrap_admin_username;
  std::string bootstrap_admin_password_b64;
  std::optional<std::string> bootstrap_admin_password;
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
