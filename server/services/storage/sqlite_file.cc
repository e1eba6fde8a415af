#include "services/storage/sqlite_file.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "db/sqlite_adapter.h"
#include "platform/app_paths.h"

namespace zom::storage {

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

DbPtr open_db(const std::filesystem::path& p, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + p.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  db::restrict_sqlite_connection(raw);
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

void sqlite_consistent_copy(const std::filesystem::path& src, const std::filesystem::path& dst) {
  DbPtr from = open_db(src, SQLITE_OPEN_READONLY);
  std::error_code ec;
  app_paths::create_private_file(dst, ec);  // the copy holds what the original holds
  DbPtr to = open_db(dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* b = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!b) throw std::runtime_error(std::string("backup of ") + src.string() + " failed: " + sqlite3_errmsg(to.get()));
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error("backup of " + src.string() + " failed: " + sqlite3_errstr(rc));
}

std::string sqlite_quick_check(const std::filesystem::path& path) {
  try {
    DbPtr db = open_db(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK)
      return sqlite3_errmsg(db.get());
    std::string result;
    int rc = sqlite3_step(st);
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

}  // namespace zom::storage
