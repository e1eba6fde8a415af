#include "db/db_config.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/sqlite_adapter.h"
#include "platform/app_paths.h"

namespace zom::db {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.database">(); }

json& database_section(json& cfg) {
  if (!cfg.contains("database") || !cfg["database"].is_object()) cfg["database"] = json::object();
  return cfg["database"];
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Opens (creating when missing) and closes the SQLite file of `uri`; returns the resolved path.
fs::path check_sqlite(const std::string& uri, const fs::path& root) {
  std::string raw = str::trim(uri.substr(std::string("sqlite:///").size()));
  if (raw.empty()) throw std::runtime_error("SQLite URI path is empty");
  fs::path p(raw);
  if (!p.is_absolute()) p = root / p;
  p = fs::weakly_canonical(fs::absolute(p));
  if (p.has_parent_path()) app_paths::create_private_dirs(p.parent_path());
  std::error_code ec;
  app_paths::create_private_file(p, ec);  // a failure shows when SQLite opens it
  configure_sqlite_library();             // often the process's first SQLite use
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string err = db ? sqlite3_errmsg(db) : "out of memory";
  if (rc == SQLITE_OK) {
    restrict_sqlite_connection(db);
    sqlite3_busy_timeout(db, 5000);
    // Touch the file so that an unreadable or non-database file fails here.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) err = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(err);
  return p;
}

}  // namespace

fs::path sqlite_file_path(const std::string& uri, const fs::path& base) {
  if (!str::starts_with(uri, "sqlite:///")) return {};
  std::string raw = str::trim(uri.substr(10));
  if (raw.empty()) return {};
  fs::path p(raw);
  if (!p.is_absolute()) p = base / p;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

void apply_env_overrides(json& cfg, const std::string& type, const std::string& uri, const std::string& path,
                         const fs::path& home) {
  if (!type.empty() || !uri.empty()) {
    json& db = database_section(cfg);
    if (!type.empty()) db["type"] = type;
    if (!uri.empty()) db["uri"] = uri;
    logger()->info("Database config overridden by env: type={} uri={}", text_of(db.value("type", json())),
                   redact::mask_uri_password(text_of(db.value("uri", json()))));
  }
  if (!path.empty()) {
    fs::path p = fs::absolute(app_paths::expand_user(path, home)).lexically_normal();
    if (p.has_parent_path()) {
      std::error_code ec;
      app_paths::create_private_dirs(p.parent_path(), ec);
    }
    json& db = database_section(cfg);
    db["type"] = "sqlite";
    db["uri"] = "sqlite:///" + p.string();
  }
}

void settle_database_config(json& cfg, const fs::path& root) {
  json& db = database_section(cfg);
  std::string type = str::lower(str::trim(text_of(db.value("type", json()))));
  if (type.empty()) type = "sqlite";
  db["type"] = type;
  std::string uri = str::trim(text_of(db.value("uri", json())));

  if (type != "sqlite") {
    if (uri.empty()) {
      throw ConfigError("database.uri is required in config.yaml for type '" + type +
                        "'.\n  Example (PostgreSQL): postgresql://user:password@localhost:5432/tessaryn\n"
                        "  Example (MySQL): mysql://user:password@localhost:3306/tessaryn");
    }
    if (type == "postgresql") {
      bool ok = str::starts_with(uri, "postgresql://") || str::starts_with(uri, "postgres://") ||
                str::starts_with(uri, "postgresql+libpq://") || str::starts_with(uri, "postgresql+psycopg://");
      if (!ok) {
        throw ConfigError("Invalid PostgreSQL URI '" + redact::mask_uri_password(uri) +
                          "'.\n  Expected: postgresql://user:password@host:port/dbname\n"
                          "  (or postgres://, postgresql+libpq://, postgresql+psycopg://)");
      }
      logger()->info("PostgreSQL config validated: {}", redact::mask_uri_password(uri));
    } else if (type == "mysql") {
      bool ok = str::starts_with(uri, "mysql://") || str::starts_with(uri, "mysql+mariadb://") ||
                str::starts_with(uri, "mysql+mysqlclient://");
      if (!ok) {
        throw ConfigError("Invalid MySQL URI '" + redact::mask_uri_password(uri) +
                          "'.\n  Expected: mysql://user:password@host:port/dbname (or mysql+mariadb://)");
      }
      logger()->warn("MySQL adapter is experimental. PostgreSQL is the recommended server database. URI: {}",
                     redact::mask_uri_password(uri));
    } else {
      throw ConfigError("Unsupported database type '" + type + "'.\n  Supported types: sqlite, postgresql, mysql");
    }
    db["uri"] = uri;
    return;
  }

  std::string chosen = uri;
  if (!str::starts_with(chosen, "sqlite:///")) {
    logger()->warn("Invalid sqlite database URI '{}'. Falling back to {}", uri, kDefaultSqliteUri);
    chosen = kDefaultSqliteUri;
  }
  try {
    fs::path p = check_sqlite(chosen, root);
    db["uri"] = chosen;
    std::error_code ec;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (!app_paths::lies_within(p, canon_root))
      logger()->info("SQLite database {} lies outside the app root {}", p.string(), canon_root.string());
    return;
  } catch (const std::exception& e) {
    if (chosen == kDefaultSqliteUri) throw ConfigError(std::string("Failed to open sqlite database: ") + e.what());
    logger()->warn("Failed to open sqlite database '{}': {}. Falling back to {}", chosen, e.what(), kDefaultSqliteUri);
  }
  try {
    check_sqlite(kDefaultSqliteUri, root);
    db["uri"] = kDefaultSqliteUri;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Failed to open default sqlite database: ") + e.what());
  }
}

}  // namespace zom::db
