// Settles the `database` section at start-up: environment overrides, validation, SQLite fallback.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zom::db {

inline constexpr const char* kDefaultSqliteUri = "sqlite:///./data/tessaryn.db";

// A configuration that cannot be used; the message is shown to the operator as is.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies ZOM_DB_TYPE (lower case), ZOM_DB_URI, then ZOM_DB_PATH (each as read at start-up; empty:
// not set; "~" in the path is `home`) to cfg["database"].
void apply_env_overrides(nlohmann::ordered_json& cfg, const std::string& type, const std::string& uri,
                         const std::string& path, const std::filesystem::path& home);

// Validates server databases and checks/falls back the SQLite file; stores type and uri back.
// Throws ConfigError when start-up must stop.
void settle_database_config(nlohmann::ordered_json& cfg, const std::filesystem::path& backend_root);

// The SQLite file of a sqlite:/// address (relative paths under `base`); empty for other addresses.
std::filesystem::path sqlite_file_path(const std::string& uri, const std::filesystem::path& base);

}  // namespace zom::db
