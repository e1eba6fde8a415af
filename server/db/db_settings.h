// Database settings read from config.yaml and the environment: pools, SQLite pragmas, slow-statement threshold.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

#include "base/environment.h"

namespace zom::db {

// The files an adapter reads besides its address: the configuration file whose database section
// tunes it (none: the defaults), and the backend's folder, under which a relative SQLite path is
// taken and beside which the sqlite-vec extension lies (none: the working folder, no extension).
struct DatabaseFiles {
  std::filesystem::path config_file;
  std::filesystem::path backend_root;
};

// The `database` section of `config_file`; empty when there is none or the file is missing. When the
// file cannot be read or parsed, logs "<warning_prefix>{e}" as a warning and answers an empty section.
nlohmann::ordered_json read_database_section(const std::filesystem::path& config_file,
                                             const std::string& warning_prefix);

struct PoolSettings {
  int size = 5;
  int max_overflow = 10;
  double timeout_seconds = 30;
  int recycle_seconds = 300;  // server databases only
};

// Server databases: defaults overridden by database.pool.{size,max_overflow,timeout_seconds} of
// `config_file` (none: the defaults).
PoolSettings read_pool_settings(const std::filesystem::path& config_file);

struct SqlitePragmas {
  std::string journal_mode = "WAL";
  std::string synchronous = "NORMAL";
  long long busy_timeout = 5000;
  std::string foreign_keys = "ON";
  long long wal_autocheckpoint = 1000;
};

// ZOM_SQLITE_<PRAGMA> (`tuning.sqlite_settings`, when not blank), else database.sqlite.<pragma> (empty,
// false or 0 give the default). Throws std::invalid_argument when a whole-number setting is not one, or
// a word setting holds other characters.
SqlitePragmas read_sqlite_pragmas(const nlohmann::ordered_json& db_section, const DatabaseTuning& tuning);

// "default", "null" or "static" from `from_environment` (ZOM_SQLITE_POOL_MODE), else
// database.sqlite.pool_mode.
std::string read_sqlite_pool_mode(const nlohmann::ordered_json& db_section, const std::string& from_environment);

// Slow-statement threshold in ms (0 = off): `from_environment` (ZOM_DB_SLOW_QUERY_MS), else
// database.slow_query_ms.
int read_slow_query_ms(const nlohmann::ordered_json& db_section, const std::string& from_environment);

}  // namespace zom::db
