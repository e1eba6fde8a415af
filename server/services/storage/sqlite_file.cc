/*
 * Copies, checks and alters SQLite files, each function opening its own connection, which a smart
 * pointer closes on every way out. All but the copy open their file with stricter settings for
 * content from outside. The functions that alter a file do so in one transaction, rolling it back
 * and rethrowing on failure. The quick check returns a failure as text, while the others throw.
 */
#include "services/storage/sqlite_file.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "db/sqlite_adapter.h"
#include "db/tables.h"
#include "platform/app_paths.h"

namespace zom::storage {

namespace {

// sqlite3_close_v2 puts off the closing while a statement is still open, where sqlite3_close would
// refuse.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

DbPtr open_db(const std::filesystem::path& p, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must still be closed, so it
  // is owned before rc is checked. It is null only when no memory could be had for it, hence the
  // sqlite3_errstr fallback below.
  DbPtr db(raw);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + p.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  db::restrict_sqlite_connection(raw);
  // Waits up to 5000 ms for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// A file from outside: views and triggers may not call functions with side effects, the schema and
// shadow tables cannot be written, and triggers do not fire.
DbPtr open_untrusted(const std::filesystem::path& p, int flags) {
  DbPtr db = open_db(p, flags);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  return db;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

StmtPtr prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
  return StmtPtr(st);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sql) + " failed: " + sqlite3_errmsg(db));
}

}  // namespace

void sqlite_consistent_copy(const std::filesystem::path& src, const std::filesystem::path& dst) {
  DbPtr from = open_db(src, SQLITE_OPEN_READONLY);
  std::error_code ec;
  app_paths::create_private_file(dst, ec);  // the copy holds what the original holds
  DbPtr to = open_db(dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* b = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!b) throw std::runtime_error(std::string("backup of ") + src.string() + " failed: " + sqlite3_errmsg(to.get()));
  // -1 copies all remaining pages in one step, so SQLITE_DONE is the only success. The result is
  // judged after sqlite3_backup_finish, so that the backup object is released on failure too.
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error("backup of " + src.string() + " failed: " + sqlite3_errstr(rc));
}

std::string sqlite_quick_check(const std::filesystem::path& path) {
  try {
    DbPtr db = open_untrusted(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK)
      return sqlite3_errmsg(db.get());
    std::string result;
    int rc = sqlite3_step(st);
    // A sound database gives the single row "ok"; otherwise each row describes a problem, and only
    // the first is returned.
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      result = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      result = sqlite3_errmsg(db.get());
    }
    sqlite3_finalize(st);
    return result;
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<std::string> drop_stored_code(const std::filesystem::path& path) {
  DbPtr db = open_untrusted(path, SQLITE_OPEN_READWRITE);
  std::vector<std::pair<std::string, std::string>> found;
  {
    // The names are collected first and the statement is finalized at the end of this block, so no
    // read of the schema is open while objects are dropped.
    StmtPtr list = prepare(db.get(), "SELECT type, name FROM sqlite_schema WHERE type IN ('trigger', 'view')");
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0));
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 1));
      if (type && name) found.emplace_back(type, name);
    }
  }
  std::vector<std::string> dropped;
  if (found.empty()) return dropped;
  exec(db.get(), "BEGIN IMMEDIATE");
  try {
    for (const auto& [type, name] : found) {
      // Dropping a view also drops the triggers on it, so a trigger collected earlier may be gone
      // by its turn; IF EXISTS lets that pass, and its name is still reported. Names come from the
      // file, so they are quoted.
      std::string sql = std::string(type == "view" ? "DROP VIEW IF EXISTS " : "DROP TRIGGER IF EXISTS ") +
                        db::quote_ident(name, db::Dialect::kSqlite);
      exec(db.get(), sql.c_str());
      dropped.push_back(name);
    }
    exec(db.get(), "COMMIT");
  } catch (...) {
    // Calls SQLite directly, because the throwing exec could replace the original exception with
    // one about the rollback.
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return dropped;
}

long long rewrite_text_column(const std::filesystem::path& path, const std::string& table, const std::string& column,
                              const std::function<std::optional<std::string>(const std::string&)>& rewrite) {
  DbPtr db = open_untrusted(path, SQLITE_OPEN_READWRITE);
  {
    StmtPtr info = prepare(db.get(), "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    sqlite3_bind_text(info.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(info.get(), 2, column.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(info.get()) != SQLITE_ROW) return 0;
  }
  const db::Dialect d = db::Dialect::kSqlite;
  std::string t = db::quote_ident(table, d), c = db::quote_ident(column, d);
  exec(db.get(), "BEGIN IMMEDIATE");
  long long changed = 0;
  try {
    // The typeof filter leaves NULLs, numbers and blobs alone. With the values 'a', NULL and 'b',
    // where rewrite returns a new text only for 'b', the callback runs twice and the function
    // returns 1.
    StmtPtr rows = prepare(db.get(), "SELECT rowid, " + c + " FROM " + t + " WHERE typeof(" + c + ") = 'text'");
    StmtPtr update = prepare(db.get(), "UPDATE " + t + " SET " + c + " = ?1 WHERE rowid = ?2");
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      sqlite3_int64 rowid = sqlite3_column_int64(rows.get(), 0);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
      // Asked after sqlite3_column_text, so it is the length of that UTF-8 text; using it keeps
      // any zero bytes inside the value.
      int bytes = sqlite3_column_bytes(rows.get(), 1);
      auto replaced = rewrite(std::string(text ? text : "", static_cast<size_t>(bytes)));
      if (!replaced) continue;
      sqlite3_bind_text(update.get(), 1, replaced->data(), static_cast<int>(replaced->size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(update.get(), 2, rowid);
      if (sqlite3_step(update.get()) != SQLITE_DONE)
        throw std::runtime_error(std::string("update failed: ") + sqlite3_errmsg(db.get()));
      // A statement must be reset before new values can be bound for the next row.
      sqlite3_reset(update.get());
      ++changed;
    }
    // The loop ends on any code but a row; only SQLITE_DONE means that all rows were seen, so a
    // read error undoes the updates made so far.
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("reading rows failed: ") + sqlite3_errmsg(db.get()));
    exec(db.get(), "COMMIT");
  } catch (...) {
    // Both statements belong to the try block, so they are already finalized when the rollback
    // runs.
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return changed;
}

}  // namespace zom::storage
