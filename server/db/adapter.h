// Access to one relational database: pooled connections, sessions, raw statements, health check.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/environment.h"
#include "db/db_settings.h"
#include "db/migrations.h"
#include "db/tables.h"

namespace zom::db {

class StatementLimit;

using json = nlohmann::ordered_json;

// A failure reported by the database or its driver; what() holds the driver's text (log it masked,
// never put it in an answer body).
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One unit of work on one pooled connection. Never shared between threads.
// Destroying a session that was not committed rolls it back.
class Session {
 public:
  virtual ~Session() = default;
  // Runs one statement with named parameters (":name" in the text, values from the object `params`)
  // and returns its rows: an array of objects in the statement's column order.
  virtual json query(const std::string& sql, const json& params = json::object()) = 0;
  // Like query(), but a statement that yields no result set is a DbError.
  virtual json fetch_all(const std::string& sql, const json& params = json::object()) = 0;
  // Runs one statement; returns the number of rows it changed.
  virtual long long execute(const std::string& sql, const json& params = json::object()) = 0;
  // Id of the last inserted row (SQLite rowid, MySQL AUTO_INCREMENT; PostgreSQL: use RETURNING).
  virtual long long last_insert_id() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

class Adapter {
 public:
  explicit Adapter(std::string database_uri) : database_uri_(std::move(database_uri)) {}
  virtual ~Adapter() = default;

  const std::string& database_uri() const { return database_uri_; }
  // "sqlite", "postgresql" or "mysql".
  virtual std::string type() const = 0;
  Dialect dialect() const { return dialect_of(type()); }
  // SQLite: "default", "null" or "static"; empty for server databases.
  virtual std::string pool_mode() const { return ""; }
  // Name of the connection-pool implementation in use ("QueuePool", "NullPool", "StaticPool").
  virtual std::string pool_class() const { return "QueuePool"; }
  // Whether the sqlite-vec extension loaded on this adapter's connections (SQLite only).
  virtual bool vector_extension_loaded() const { return false; }

  // A session that may write. SQLite: writers take turns (first come, first served), each holding the
  // write lock from its first statement to its end.
  virtual std::unique_ptr<Session> get_session() = 0;
  // A session that only reads: one consistent view of the database, taken without waiting for a
  // writer (SQLite in WAL mode reads side by side with the one writer). On SQLite a statement that
  // would change anything fails in it with DbError; the server databases give an ordinary session.
  virtual std::unique_ptr<Session> get_read_session() { return get_session(); }
  // Rows of one read statement, run in a session that is never committed.
  virtual json execute_query(const std::string& query, const json& params = nullptr);
  // {success, message} for one INSERT/UPDATE/DELETE statement, committed.
  virtual json execute_action(const std::string& action, const json& data = nullptr);
  // {success, status[, version | error]}; never throws.
  virtual json health_check() = 0;

 protected:
  // health_check()'s answer: {success: true, status: "healthy"} and the fields `probe` returns; when the
  // probe throws, {success: false, status: "unhealthy", error} with the error masked (and logged).
  static json health_answer(const std::function<json()>& probe);
  // The server version in the rows of "SELECT version()"; "unknown" when there is none.
  static std::string version_of(const json& rows);

 private:
  std::string database_uri_;
};

// Builds the adapter for a type ("sqlite", "postgresql", "mysql") and runs the schema migrations.
// Throws std::invalid_argument "Unsupported database type: {type}" for any other type, and the
// engine's or the migrations' error when the adapter cannot be made.
// SQLite addresses are "sqlite:///<path>"; a relative path is taken under the backend root. `tuning`:
// the database settings from the environment (Environment::db_tuning), none by default. `record`:
// kOwnFile for an SQLite database of its own (a user's workspace), whose runs change no record and
// are skipped while the file's schema version is current (schema_version()). `files`: the
// configuration file and the backend's folder (db_settings.h; none by default). `limit`: the statement
// time limit an SQLite adapter shares with the context's other databases (its own when null).
std::shared_ptr<Adapter> create_adapter(const std::string& database_type, const std::string& database_uri,
                                        const DatabaseTuning& tuning = {},
                                        MigrationRecord record = MigrationRecord::kMain,
                                        const DatabaseFiles& files = {},
                                        std::shared_ptr<StatementLimit> limit = nullptr);

}  // namespace zom::db
