// The SQLite adapter: pooled connections with per-connection pragmas and the sqlite-vec extension.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "db/adapter.h"
#include "db/db_settings.h"
#include "db/slow_log.h"
#include "db/statement_limit.h"

struct sqlite3;

namespace zom::db {

class SqliteConn;
class WriteGate;
template <typename Conn>
class ConnectionPool;

// A write session's transaction begins IMMEDIATE at its first statement, so every session that writes
// waits for the write lock instead of failing when it read first; the adapter's own write sessions
// queue for it in arrival order (each waits up to busy_timeout). A thread that already holds the lock
// through one session reads through its others without waiting for itself. Read sessions take no
// turn: they read in a deferred transaction beside the writer, and refuse statements that write.
class SqliteAdapter : public Adapter {
 public:
  // Builds the engine and runs the schema migrations; throws on failure.
  // `tuning`: the settings from the environment over config.yaml (none by default). With
  // MigrationRecord::kOwnFile the run changes no record, and a file whose user_version is the
  // current schema_version() is not migrated again; a completed run stores that version. `files`:
  // the configuration file and the backend's folder (db_settings.h). `limit`: the time limit its
  // statements share with the context's other databases (one of its own when null).
  explicit SqliteAdapter(const std::string& database_uri, const DatabaseTuning& tuning = {},
                         MigrationRecord record = MigrationRecord::kMain, const DatabaseFiles& files = {},
                         std::shared_ptr<StatementLimit> limit = nullptr);
  ~SqliteAdapter() override;

  std::string type() const override { return "sqlite"; }
  std::string pool_mode() const override { return pool_mode_; }
  std::string pool_class() const override;
  bool vector_extension_loaded() const override { return vec_loaded_.load(); }

  std::unique_ptr<Session> get_session() override;
  std::unique_ptr<Session> get_read_session() override;
  json health_check() override;

  const std::filesystem::path& path() const { return path_; }
  const SqlitePragmas& pragmas() const { return pragmas_; }
  StatementLimit& statement_limit() const { return *limit_; }

 private:
  std::unique_ptr<SqliteConn> connect();

  std::shared_ptr<StatementLimit> limit_;  // before the pool: its connections check it
  std::filesystem::path path_;
  std::string pool_mode_;
  SqlitePragmas pragmas_;
  SlowLog slow_;
  std::unique_ptr<WriteGate> gate_;  // before pool_: sessions outlive neither
  std::unique_ptr<ConnectionPool<SqliteConn>> pool_;
  std::filesystem::path vec_path_;
  std::atomic<bool> vec_loaded_{false};
};

// Process-wide SQLite settings, applied once before the library's first use (the adapter calls it):
// no allocation statistics, whose lock every allocation of every thread takes.
void configure_sqlite_library();

// Settings every SQLite connection of the backend gets: the two-argument fts3_tokenizer() (which
// installs a tokenizer from a pointer) stays off, whatever the library was built with.
//
// Every statement also runs under a time limit (`limit`, else kSqliteStatementLimit, checked by a
// progress handler every few thousand steps): a statement or a trigger of a file from outside that
// runs on and on is interrupted (SQLITE_INTERRUPT) instead of holding its thread for good. `limit`
// must outlive the connection.
void restrict_sqlite_connection(sqlite3* db, const StatementLimit* limit = nullptr);

// The sqlite-vec extension file the adapters load (vec0.so beside the backend); none without a folder.
std::filesystem::path sqlite_vec_path(const std::filesystem::path& backend_root);

}  // namespace zom::db
