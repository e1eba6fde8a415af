/*
 * Reports on the program's main database and, when it is SQLite, checks and copies its file, with
 * each answer returned as JSON. The three entry points first classify the adapter's address by
 * prefix. The integrity check and the backup then pass through the same gate, which yields a file,
 * a 404 error or an "unsupported" answer. Status mixes two sources: settings come from a session
 * of the adapter's pool, while table counts come from a separate connection opened on the file.
 * SQLite failures surface as std::runtime_error, except where one setting or one table can fail
 * alone and is marked in the answer. No state is kept between calls.
 */
#include "features/system/database.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/db_config.h"
#include "db/migrations.h"
#include "db/sqlite_adapter.h"
#include "db/sqlite_direct.h"
#include "http/http_error.h"
#include "platform/app_paths.h"

namespace zom::system {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.system">(); }

json path_or_null(const fs::path& p) { return p.empty() ? json(nullptr) : json(p.string()); }

// A connection of the route's own, without the adapter's per-connection settings (the status route
// shows what a fresh connection has; the integrity check and the backup wait for locks).
struct OwnConnection {
  sqlite3* db = nullptr;
  explicit OwnConnection(const fs::path& p, bool wait_for_locks = true) {
    // No SQLITE_OPEN_CREATE, so a file that has gone missing gives an error instead of a new empty
    // database.
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. The message is copied first
      // because it belongs to that handle, and the handle is closed here because the destructor
      // does not run when a constructor throws.
      std::string err = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      db = nullptr;
      throw std::runtime_error(err);
    }
    db::restrict_sqlite_connection(db);
    // Locked reads retry for up to 5000 ms; without this they fail at once with SQLITE_BUSY.
    if (wait_for_locks) sqlite3_busy_timeout(db, 5000);
  }
  ~OwnConnection() { sqlite3_close(db); }

  // Rows of one statement as arrays of values (integers, reals, texts, nulls).
  std::vector<json> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    std::vector<json> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      json row = json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row.push_back(nullptr); break;
          case SQLITE_INTEGER: row.push_back(static_cast<long long>(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st, i)); break;
          // Blobs land here along with texts, and a value is read only up to its first zero byte.
          default: row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
        }
      }
      out.push_back(std::move(row));
    }
    // The loop ends on SQLITE_DONE or on an error. The throw waits until the statement is
    // finalized, so a failed query releases it too.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (!err.empty()) throw std::runtime_error(err);
    return out;
  }
};

// Doubles inner quotes so that any table name stays one identifier: a"b becomes "a""b".
std::string quote_sqlite_ident(const std::string& name) { return "\"" + str::replace_all(name, "\"", "\"\"") + "\""; }

// The settings of the backend's own connections, read through a session of its pool: what its queries
// run with (a fresh connection would show SQLite's defaults instead). Each as the connection reports it
// (the table-valued form, which reads only; the PRAGMA statement where there is none).
json backend_pragmas(const std::shared_ptr<db::Adapter>& a) {
  json pragmas = json::object();
  std::unique_ptr<db::Session> session;
  try {
    session = a->get_read_session();
  } catch (const std::exception& e) {
    // With no session, every key still appears with the same reason, so the object keeps its shape
    // for the reader.
    for (const char* p : {"journal_mode", "synchronous", "busy_timeout", "foreign_keys", "wal_autocheckpoint"})
      pragmas[p] = "unavailable: " + redact::safe_error_message(e);
    return pragmas;
  }
  auto first_value = [](const json& rows) {
    return rows.is_array() && !rows.empty() && rows[0].is_object() && !rows[0].empty() ? rows[0].begin().value()
                                                                                       : json(nullptr);
  };
  for (const char* p : {"journal_mode", "synchronous", "busy_timeout", "foreign_keys", "wal_autocheckpoint"}) {
    try {
      // The inner catch falls back to the statement form; the outer one is reached only when that
      // fails as well, and marks this one setting without losing the others.
      try {
        pragmas[p] = first_value(session->query(std::string("SELECT * FROM pragma_") + p + "()"));
      } catch (const std::exception&) {
        pragmas[p] = first_value(session->query(std::string("PRAGMA ") + p));
      }
    } catch (const std::exception& e) {
      pragmas[p] = "unavailable: " + redact::safe_error_message(e);
    }
  }
  return pragmas;
}

json sqlite_status(const std::shared_ptr<db::Adapter>& a, const fs::path& path) {
  json s = {{"path", path_or_null(path)}};
  std::error_code ec;
  bool exists = !path.empty() && fs::is_regular_file(path, ec);
  s["exists"] = exists;
  s["pool"] = {{"mode", a->pool_mode()}, {"class", a->pool_class().empty() ? json(nullptr) : json(a->pool_class())}};
  if (!exists) return s;
  // The error-code form does not throw: if the file vanishes after the check above, the size
  // becomes -1.
  s["size_bytes"] = static_cast<long long>(fs::file_size(path, ec));
  s["pragmas"] = backend_pragmas(a);
  // Does not wait for locks, so a busy database cannot hold up the status answer for seconds per
  // table.
  OwnConnection c(path, false);
  json counts = json::object();
  // Skips SQLite's internal tables. substr compares the prefix literally, whereas in LIKE the
  // underscore would match any character. The limit bounds the work, since each COUNT(*) may scan
  // a whole table.
  for (const auto& row : c.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                "substr(name, 1, 7) <> 'sqlite_' ORDER BY name LIMIT 50")) {
    std::string name = row[0].get<std::string>();
    try {
      auto r = c.rows("SELECT COUNT(*) FROM " + quote_sqlite_ident(name));
      counts[name] = r.at(0).at(0);
    } catch (const std::exception&) {
      // -1 means the count failed, for example on a locked table, and stays distinct from 0 for an
      // empty one.
      counts[name] = -1;
    }
  }
  s["table_counts"] = counts;
  return s;
}

// The main database's SQLite file, or 404 when it is missing; nullopt for other databases.
std::optional<fs::path> existing_sqlite_file(const std::shared_ptr<db::Adapter>& a) {
  std::string uri = a ? a->database_uri() : "";
  if (database_type(uri) != "sqlite") return std::nullopt;
  fs::path p = sqlite_path_of(*a);
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) throw http::HttpError(404, "SQLite database file was not found");
  return p;
}

json unsupported(const std::shared_ptr<db::Adapter>& a, const char* message) {
  return json{{"status", "unsupported"},
              {"type", a ? database_type(a->database_uri()) : "unknown"},
              {"message", message},
              {"timestamp", local_time::iso(local_time::now_local())}};
}

fs::path backup_file(const fs::path& db_file, const std::string& dir) {
  fs::path folder = dir.empty() ? db_file.parent_path() / "backups" : fs::path(dir);
  // Made absolute so that the path reported to the caller does not depend on the working
  // directory.
  folder = fs::absolute(folder);
  app_paths::create_private_dirs(folder);
  std::string ext = db_file.extension().string();
  if (ext.empty()) ext = ".db";
  std::string stamp = local_time::format(local_time::now_local(), "%Y%m%d_%H%M%S");
  // app.db copied at 03:04:05 on 2 January 2030 becomes app_20300102_030405.db, so names sort by
  // time.
  return folder / (db_file.stem().string() + "_" + stamp + ext);
}

void online_backup(const fs::path& from, const fs::path& to) {
  OwnConnection src(from);
  std::error_code ec;
  // Must precede the open, which would otherwise create the file itself with SQLite's default
  // permissions.
  app_paths::create_private_file(to, ec);  // the copy holds password hashes too
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(to.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string err = dest ? sqlite3_errmsg(dest) : "out of memory";
    sqlite3_close(dest);
    throw std::runtime_error(err);
  }
  // Closes the destination on every exit from here on; the backup handle must be finished before
  // that happens.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(dest, sqlite3_close);
  db::restrict_sqlite_connection(dest);
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src.db, "main");
  if (!b) throw std::runtime_error(sqlite3_errmsg(dest));
  int rc;
  do {
    // Copies at most 256 pages per step, so 1000 pages take four steps, the last returning
    // SQLITE_DONE. The source's read lock is released between steps, which lets writers in; if
    // another connection changes the source, SQLite restarts the copy on the next step, keeping
    // the result consistent.
    rc = sqlite3_backup_step(b, 256);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  // Finished before the result is examined, so a failed copy releases its handle too. The saved
  // code then supplies the message.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
}

}  // namespace

std::string database_type(const std::string& uri) {
  if (str::starts_with(uri, "sqlite")) return "sqlite";
  if (str::starts_with(uri, "postgresql")) return "postgresql";
  if (str::starts_with(uri, "mysql")) return "mysql";
  return "unknown";
}

fs::path sqlite_path_of(const db::Adapter& a) {
  if (!str::starts_with(a.database_uri(), "sqlite:///")) return {};
  return db::direct::sqlite_file_of(a);
}

json database_status(const std::shared_ptr<db::Adapter>& a) {
  if (!a)
    return json{
        {"status", "unavailable"}, {"type", "unknown"}, {"timestamp", local_time::iso(local_time::now_local())}};
  json hc = a->health_check();
  std::string type = database_type(a->database_uri());
  // A health answer without "success" counts as unhealthy.
  json body = {{"status", hc.value("success", false) ? "healthy" : "unhealthy"},
               {"type", type},
               {"database", hc.value("status", "unhealthy")},
               {"migration_mode", db::get_migration_mode()},
               {"migration_status", db::get_migration_status()},
               {"timestamp", local_time::iso(local_time::now_local())}};
  if (type == "sqlite") body["sqlite"] = sqlite_status(a, sqlite_path_of(*a));
  return body;
}

json check_integrity(const std::shared_ptr<db::Adapter>& a) {
  auto file = existing_sqlite_file(a);
  if (!file) return unsupported(a, "Integrity check is currently implemented for SQLite databases.");
  OwnConnection c(*file);
  json integrity = json::array();
  for (const auto& row : c.rows("PRAGMA integrity_check")) integrity.push_back(row.empty() ? json("") : row[0]);
  json fk = json::array();
  for (const auto& row : c.rows("PRAGMA foreign_key_check")) fk.push_back(row);
  // A sound file yields exactly one row, "ok"; otherwise the rows describe problems. Foreign keys
  // need their own check because integrity_check does not cover them: ["ok"] with one violation
  // row still gives "error".
  bool ok = integrity.size() == 1 && integrity[0] == "ok" && fk.empty();
  return json{{"status", ok ? "ok" : "error"},
              {"type", "sqlite"},
              {"integrity_check", integrity},
              {"foreign_key_check", fk},
              {"timestamp", local_time::iso(local_time::now_local())}};
}

json back_up_database(const std::shared_ptr<db::Adapter>& a, const std::string& backup_dir) {
  auto file = existing_sqlite_file(a);
  if (!file) return unsupported(a, "Managed backup is currently implemented for SQLite databases.");
  fs::path target = backup_file(*file, backup_dir);
  // Throws if the copy does not complete, so the log line and the "ok" answer follow only a
  // finished backup.
  online_backup(*file, target);
  logger()->info("Database backup written: {}", target.string());
  return json{{"status", "ok"},
              {"type", "sqlite"},
              {"path", target.string()},
              {"size_bytes", static_cast<long long>(fs::file_size(target))},
              {"timestamp", local_time::iso(local_time::now_local())}};
}

}  // namespace zom::system
